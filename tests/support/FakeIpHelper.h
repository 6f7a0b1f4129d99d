#pragma once
// IP Helper's change reports through fakes in its binding table, for the life
// of the object. Wine may never call the callbacks a watch registers, so the
// fakes keep them and a test calls them as the system would: from a thread
// of the system's own. Windows only.

#include "api/win/iphlpapiProcs.h"

#include "support/ProcSwap.h"

#include <thread>
#include <vector>

namespace testsupport {

class FakeIpHelper {
public:
    // What the watch asked for, and which of the handles it was given it
    // cancelled.
    struct Registration {
        PIPINTERFACE_CHANGE_CALLBACK InterfaceCallback = nullptr;
        void* InterfaceContext = nullptr;
        ADDRESS_FAMILY InterfaceFamily = AF_INET;
        BOOLEAN InterfaceInitial = FALSE;
        PUNICAST_IPADDRESS_CHANGE_CALLBACK AddressCallback = nullptr;
        void* AddressContext = nullptr;
        ADDRESS_FAMILY AddressFamily = AF_INET;
        BOOLEAN AddressInitial = FALSE;
        std::vector<HANDLE> Cancelled;
    };

    FakeIpHelper() { Given() = {}; }
    FakeIpHelper(const FakeIpHelper&) = delete;
    FakeIpHelper& operator=(const FakeIpHelper&) = delete;

    static Registration& Given() {
        static Registration given;
        return given;
    }
    tessel::iphlpapi::ProcTable& Procs() { return mProcs; }

    // A report of an address or an interface, sent the way IP Helper sends
    // it: from a thread of the system's, to the context registered (or to
    // one a test kept from before).
    static void ReportAddress(MIB_NOTIFICATION_TYPE type) {
        ReportAddressTo(Given().AddressContext, type);
    }
    static void ReportAddressTo(void* context, MIB_NOTIFICATION_TYPE type) {
        const auto callback = Given().AddressCallback;
        std::thread([=] { callback(context, nullptr, type); }).join();
    }
    static void ReportInterface(MIB_NOTIFICATION_TYPE type) {
        const auto callback = Given().InterfaceCallback;
        const auto context = Given().InterfaceContext;
        std::thread([=] { callback(context, nullptr, type); }).join();
    }

private:
    static HANDLE handleOf(int which) { return reinterpret_cast<HANDLE>(&sHandles[which]); }

    static NETIO_STATUS NETIOAPI_API_ notifyInterface(ADDRESS_FAMILY family,
                                                      PIPINTERFACE_CHANGE_CALLBACK callback,
                                                      PVOID context, BOOLEAN initial,
                                                      HANDLE* handle) {
        auto& given = Given();
        given.InterfaceCallback = callback;
        given.InterfaceContext = context;
        given.InterfaceFamily = family;
        given.InterfaceInitial = initial;
        *handle = handleOf(0);
        return NO_ERROR;
    }
    static NETIO_STATUS NETIOAPI_API_ notifyAddress(ADDRESS_FAMILY family,
                                                    PUNICAST_IPADDRESS_CHANGE_CALLBACK callback,
                                                    PVOID context, BOOLEAN initial,
                                                    HANDLE* handle) {
        auto& given = Given();
        given.AddressCallback = callback;
        given.AddressContext = context;
        given.AddressFamily = family;
        given.AddressInitial = initial;
        *handle = handleOf(1);
        return NO_ERROR;
    }
    static NETIO_STATUS NETIOAPI_API_ cancel(HANDLE handle) {
        Given().Cancelled.push_back(handle);
        return NO_ERROR;
    }

    static inline int sHandles[2] = {};
    tessel::iphlpapi::ProcTable& mProcs = tessel::iphlpapi::Procs();
    ProcSwap<decltype(&::NotifyIpInterfaceChange)> mInterface{mProcs.NotifyIpInterfaceChange,
                                                              &notifyInterface};
    ProcSwap<decltype(&::NotifyUnicastIpAddressChange)> mAddress{
        mProcs.NotifyUnicastIpAddressChange, &notifyAddress};
    ProcSwap<decltype(&::CancelMibChangeNotify2)> mCancel{mProcs.CancelMibChangeNotify2, &cancel};
};

} // namespace testsupport
