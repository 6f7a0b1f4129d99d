#pragma once
// A round-trip clock that only the test servers and the test move: each
// A2S_INFO request advances it by that request's delay before the server
// answers at once. A round trip then measures exactly the delay it stands
// for, however slow the machine is.

#include "A2SServer.h"
#include "app/status/ServerStatus.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace velkora::testing {

struct FakeRoundTrip {
    std::shared_ptr<std::atomic<std::int64_t>> Now = std::make_shared<std::atomic<std::int64_t>>(
        std::chrono::nanoseconds(std::chrono::hours(1)).count());

    std::function<std::chrono::nanoseconds()> Clock() const {
        return [now = Now] {
            return std::chrono::nanoseconds(now->load());
        };
    }
    void Advance(std::chrono::nanoseconds by) const { *Now += by.count(); }

    // Makes `config` answer every A2S_INFO at once, the n-th one after moving
    // the clock by delays[n] (the last entry from then on).
    void Drive(A2SServerConfig& config, std::vector<std::chrono::nanoseconds> delays) const {
        auto index = std::make_shared<std::atomic<std::size_t>>(0);
        config.Delay = std::chrono::milliseconds(0);
        config.OnRequest = [now = Now, index, delays](const std::string& kind) {
            if (kind.rfind("info", 0) == 0) {
                const std::size_t i = std::min(index->fetch_add(1), delays.size() - 1);
                *now += delays[i].count();
            }
        };
    }
};

// A fault that loses the answers marked in `lost`, in the order they come
// (the answers of one server asked one request at a time): the read waiting
// for a lost one ends with nothing at once, as at its time-out. The read
// time-out is then a bound only a hang reaches.
inline std::function<std::error_code(QueryStep, const std::string&)> LoseAnswers(
    std::vector<bool> lost) {
    auto index = std::make_shared<std::atomic<std::size_t>>(0);
    return [index, lost = std::move(lost)](QueryStep step, const std::string&) {
        if (step != QueryStep::Receive) {
            return std::error_code();
        }
        const std::size_t i = index->fetch_add(1);
        return i < lost.size() && lost[i] ? std::make_error_code(std::errc::timed_out)
                                          : std::error_code();
    };
}

// A fault that loses every answer from `address`.
inline std::function<std::error_code(QueryStep, const std::string&)> LoseAnswersFrom(
    std::string address) {
    return [address = std::move(address)](QueryStep step, const std::string& from) {
        return step == QueryStep::Receive && from == address
                   ? std::make_error_code(std::errc::timed_out)
                   : std::error_code();
    };
}

} // namespace velkora::testing
