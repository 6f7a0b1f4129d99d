// The network change watch, through fakes in the binding table: Wine may
// never call IP Helper's callbacks, so the test calls them as the system would.

#include "api/win/iphlpapiProcs.h"

#include "api/win/iphlpapi.h"

#include "support/ProcSwap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tessel {
namespace {

// What the fakes were given.
PIPINTERFACE_CHANGE_CALLBACK gInterfaceCallback = nullptr;
PUNICAST_IPADDRESS_CHANGE_CALLBACK gAddressCallback = nullptr;
void* gInterfaceContext = nullptr;
void* gAddressContext = nullptr;
std::vector<HANDLE> gCancelled;
int gHandle = 0;

NETIO_STATUS NETIOAPI_API_ fakeNotifyInterface(ADDRESS_FAMILY family,
                                               PIPINTERFACE_CHANGE_CALLBACK callback, PVOID context,
                                               BOOLEAN initial, HANDLE* handle) {
    EXPECT_EQ(family, AF_UNSPEC) << "both families";
    EXPECT_FALSE(initial);
    gInterfaceCallback = callback;
    gInterfaceContext = context;
    *handle = reinterpret_cast<HANDLE>(&gHandle);
    return NO_ERROR;
}

NETIO_STATUS NETIOAPI_API_ fakeNotifyAddress(ADDRESS_FAMILY family,
                                             PUNICAST_IPADDRESS_CHANGE_CALLBACK callback,
                                             PVOID context, BOOLEAN initial, HANDLE* handle) {
    EXPECT_EQ(family, AF_UNSPEC);
    EXPECT_FALSE(initial);
    gAddressCallback = callback;
    gAddressContext = context;
    *handle = reinterpret_cast<HANDLE>(&gHandle + 1);
    return NO_ERROR;
}

NETIO_STATUS NETIOAPI_API_ refuseNotifyAddress(ADDRESS_FAMILY, PUNICAST_IPADDRESS_CHANGE_CALLBACK,
                                               PVOID, BOOLEAN, HANDLE*) {
    return ERROR_NOT_SUPPORTED;
}

NETIO_STATUS NETIOAPI_API_ fakeCancel(HANDLE handle) {
    gCancelled.push_back(handle);
    return NO_ERROR;
}

class NetworkChangeWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        gInterfaceCallback = nullptr;
        gAddressCallback = nullptr;
        gCancelled.clear();
    }
    iphlpapi::ProcTable& mProcs = iphlpapi::Procs();
    ProcSwap<decltype(&::NotifyIpInterfaceChange)> mInterface{mProcs.NotifyIpInterfaceChange,
                                                              &fakeNotifyInterface};
    ProcSwap<decltype(&::NotifyUnicastIpAddressChange)> mAddress{
        mProcs.NotifyUnicastIpAddressChange, &fakeNotifyAddress};
    ProcSwap<decltype(&::CancelMibChangeNotify2)> mCancel{mProcs.CancelMibChangeNotify2,
                                                          &fakeCancel};
};

TEST_F(NetworkChangeWatchTest, EachChangeOfEitherKindIsReportedAndTheFirstListIsNot) {
    std::atomic<int> changes{0};
    auto watch = WatchNetworkChanges([&] { ++changes; });
    EXPECT_EQ(watch->Registered(), 2);
    ASSERT_NE(gInterfaceCallback, nullptr);
    ASSERT_NE(gAddressCallback, nullptr);

    struct Report {
        bool Address;
        MIB_NOTIFICATION_TYPE Type;
        int Changes; // in all, after it
    };
    for (const Report& r :
         {Report{true, MibInitialNotification, 0}, Report{true, MibAddInstance, 1},
          Report{true, MibDeleteInstance, 2}, Report{false, MibParameterNotification, 3},
          Report{false, MibInitialNotification, 3}, Report{false, MibDeleteInstance, 4}}) {
        // Called from a thread of "the system's", as IP Helper does.
        std::thread([&] {
            if (r.Address) {
                gAddressCallback(gAddressContext, nullptr, r.Type);
            } else {
                gInterfaceCallback(gInterfaceContext, nullptr, r.Type);
            }
        }).join();
        EXPECT_EQ(changes.load(), r.Changes);
    }

    const void* context = gAddressContext;
    watch.reset();
    EXPECT_EQ(gCancelled.size(), 2u) << "both reports are cancelled";
    // A report the system was still sending finds no function any more.
    gAddressCallback(const_cast<void*>(context), nullptr, MibAddInstance);
    EXPECT_EQ(changes.load(), 4);
}

TEST_F(NetworkChangeWatchTest, ASystemWithoutTheCallsWatchesWhatItCan) {
    std::atomic<int> changes{0};
    {
        ProcSwap<decltype(&::NotifyUnicastIpAddressChange)> refused{
            mProcs.NotifyUnicastIpAddressChange, &refuseNotifyAddress};
        ProcSwap<decltype(&::NotifyIpInterfaceChange)> missing{mProcs.NotifyIpInterfaceChange,
                                                               nullptr};
        auto watch = WatchNetworkChanges([&] { ++changes; });
        EXPECT_EQ(watch->Registered(), 0);
    }
    EXPECT_TRUE(gCancelled.empty()) << "nothing to cancel";
    EXPECT_EQ(changes.load(), 0);
}

} // namespace
} // namespace tessel
