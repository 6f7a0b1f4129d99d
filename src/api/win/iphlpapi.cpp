#include "api/win/iphlpapiProcs.h"

#include "api/win/iphlpapi.h"

#include <mutex>

namespace tessel::iphlpapi {

ProcTable& Procs() {
    static ProcTable table;
    return table;
}

Error Bind() {
    return BindTable(Procs());
}

} // namespace tessel::iphlpapi

namespace tessel {

using iphlpapi::Procs;

// What the system's threads reach through the callbacks' context. The guard
// lets the destructor wait for a call under way, should the system still be
// making one while it cancels.
struct NetworkChangeWatch::State {
    std::mutex Guard;
    std::function<void()> OnChange;

    void Report(MIB_NOTIFICATION_TYPE type) {
        if (type == MibInitialNotification) {
            return;
        }
        std::lock_guard lock(Guard);
        if (OnChange) {
            OnChange();
        }
    }
};

namespace {

VOID NETIOAPI_API_ onInterfaceChange(PVOID context, PMIB_IPINTERFACE_ROW,
                                     MIB_NOTIFICATION_TYPE type) {
    static_cast<NetworkChangeWatch::State*>(context)->Report(type);
}

VOID NETIOAPI_API_ onAddressChange(PVOID context, PMIB_UNICASTIPADDRESS_ROW,
                                   MIB_NOTIFICATION_TYPE type) {
    static_cast<NetworkChangeWatch::State*>(context)->Report(type);
}

} // namespace

std::unique_ptr<NetworkChangeWatch> WatchNetworkChanges(std::function<void()> onChange) {
    std::unique_ptr<NetworkChangeWatch> watch(new NetworkChangeWatch);
    watch->mState = new NetworkChangeWatch::State;
    watch->mState->OnChange = std::move(onChange);
    void* context = watch->mState;
    const auto& procs = Procs();
    if (procs.NotifyIpInterfaceChange != nullptr &&
        procs.NotifyIpInterfaceChange(AF_UNSPEC, &onInterfaceChange, context, FALSE,
                                      &watch->mInterfaces) != NO_ERROR) {
        watch->mInterfaces = nullptr;
    }
    if (procs.NotifyUnicastIpAddressChange != nullptr &&
        procs.NotifyUnicastIpAddressChange(AF_UNSPEC, &onAddressChange, context, FALSE,
                                           &watch->mAddresses) != NO_ERROR) {
        watch->mAddresses = nullptr;
    }
    return watch;
}

int NetworkChangeWatch::Registered() const noexcept {
    return (mInterfaces != nullptr ? 1 : 0) + (mAddresses != nullptr ? 1 : 0);
}

NetworkChangeWatch::~NetworkChangeWatch() {
    const auto cancel = Procs().CancelMibChangeNotify2;
    for (HANDLE handle : {mInterfaces, mAddresses}) {
        if (handle != nullptr && cancel != nullptr) {
            cancel(handle);
        }
    }
    // A call that raced the cancelling ends before the function goes, and
    // one the system still makes later finds the state, without a function:
    // the state is never freed.
    std::lock_guard lock(mState->Guard);
    mState->OnChange = nullptr;
}

} // namespace tessel
