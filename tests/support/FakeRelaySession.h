#pragma once
// A relay session with nothing behind it, for driving the reply cache's
// handlers by hand: it keeps its custom data as a relay's session does,
// records what the handlers send each way, and fails its sends to the
// server while Failing is set (the player's network just changed), recording
// nothing then, since nothing left.

#include "api/relay/ConcurrentMap.h"
#include "api/relay/RelayService.h"

#include <any>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class FakeRelaySession final : public tessel::RelaySession {
public:
    using Datagram = std::vector<std::uint8_t>;

    std::atomic<bool> Failing{false};
    std::vector<Datagram> ToServer;
    std::vector<Datagram> ToClient;

    void Clear() {
        ToServer.clear();
        ToClient.clear();
    }

    void Close() override {}
    std::any GetCustomData(const std::string& key) const override {
        return mData.Find(key).value_or(std::any());
    }
    tessel::UDPAddr GetRemoteAddress() const override { return {}; }
    bool IsRemoteEncrypt() const override { return false; }
    bool IsSourceEncrypt() const override { return false; }
    bool SendToDst(tessel::Bytes data) override {
        if (Failing) {
            return false;
        }
        ToServer.emplace_back(data.begin(), data.end());
        return true;
    }
    void SendToSrc(tessel::Bytes data) override { ToClient.emplace_back(data.begin(), data.end()); }
    void SetCustomData(const std::string& key, std::any value) override {
        mData.Store(key, std::move(value));
    }

private:
    tessel::ConcurrentMap<std::string, std::any> mData;
};

} // namespace testsupport
