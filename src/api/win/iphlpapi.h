#pragma once
// iphlpapi: word from the system that this machine's addresses or network
// interfaces changed (a new lease, another Wi-Fi, a VPN adapter going up or
// down).

#include <functional>
#include <memory>

#include "api/win/win.h"

namespace tessel {

// Calls its function on a system thread at each change of an IP interface or
// of a unicast address, of either family, until it is destroyed; the
// destructor returns once no call is under way. The system's first report of
// what is there already is no change.
class NetworkChangeWatch {
public:
    ~NetworkChangeWatch();
    NetworkChangeWatch(const NetworkChangeWatch&) = delete;
    NetworkChangeWatch& operator=(const NetworkChangeWatch&) = delete;

    // How many of the two kinds of report the system agreed to send (0 where
    // it has no such call, as older Wine).
    int Registered() const noexcept;

    struct State;

private:
    friend std::unique_ptr<NetworkChangeWatch> WatchNetworkChanges(std::function<void()>);
    NetworkChangeWatch() = default;
    State* mState = nullptr; // never freed: see the destructor
    HANDLE mInterfaces = nullptr;
    HANDLE mAddresses = nullptr;
};

// Starts a watch calling `onChange`; never fails, though it may watch nothing.
std::unique_ptr<NetworkChangeWatch> WatchNetworkChanges(std::function<void()> onChange);

} // namespace tessel
