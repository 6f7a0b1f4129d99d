// The network change watch, through fakes in the binding table: Wine may
// never call IP Helper's callbacks, so the test calls them as the system would.

#include "api/win/iphlpapi.h"

#include "support/FakeIpHelper.h"
#include "support/ProcSwap.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tessel {
namespace {

using testsupport::FakeIpHelper;

// Put into the NotifyUnicastIpAddressChange slot by the second test; answering ERROR_NOT_SUPPORTED
// means the address registration never succeeds, so nothing from it is counted or cancelled.
NETIO_STATUS NETIOAPI_API_ refuseNotifyAddress(ADDRESS_FAMILY, PUNICAST_IPADDRESS_CHANGE_CALLBACK,
                                               PVOID, BOOLEAN, HANDLE*) {
    return ERROR_NOT_SUPPORTED;
}

class NetworkChangeWatchTest : public ::testing::Test {
protected:
    FakeIpHelper mFake;
    // A reference to FakeIpHelper's shared record of what the watch registered. It is declared
    // after mFake, so it is bound only once the fake exists.
    FakeIpHelper::Registration& mGiven = FakeIpHelper::Given();
};

TEST_F(NetworkChangeWatchTest, EachChangeOfEitherKindIsReportedAndTheFirstListIsNot) {
    std::atomic<int> changes{0};
    auto watch = WatchNetworkChanges([&] { ++changes; });
    // Two registrations, one for interface changes and one for address changes; each is asked for
    // both families and for no initial report.
    EXPECT_EQ(watch->Registered(), 2);
    ASSERT_NE(mGiven.InterfaceCallback, nullptr);
    ASSERT_NE(mGiven.AddressCallback, nullptr);
    EXPECT_EQ(mGiven.InterfaceFamily, AF_UNSPEC) << "both families";
    EXPECT_EQ(mGiven.AddressFamily, AF_UNSPEC);
    EXPECT_FALSE(mGiven.InterfaceInitial);
    EXPECT_FALSE(mGiven.AddressInitial);

    struct Report {
        bool Address;
        MIB_NOTIFICATION_TYPE Type;
        int Changes; // in all, after it
    };
    // Initial reports of either kind never count, and every add, delete or parameter change counts
    // once: address add 1, address delete 2, interface parameter 3, interface initial still 3,
    // interface delete 4.
    for (const Report& r :
         {Report{true, MibInitialNotification, 0}, Report{true, MibAddInstance, 1},
          Report{true, MibDeleteInstance, 2}, Report{false, MibParameterNotification, 3},
          Report{false, MibInitialNotification, 3}, Report{false, MibDeleteInstance, 4}}) {
        if (r.Address) {
            FakeIpHelper::ReportAddress(r.Type);
        } else {
            FakeIpHelper::ReportInterface(r.Type);
        }
        EXPECT_EQ(changes.load(), r.Changes);
    }

    // Taken before the watch goes away, so a late report can still be aimed at the address
    // registration's own context.
    void* const context = mGiven.AddressContext;
    watch.reset();
    EXPECT_EQ(mGiven.Cancelled.size(), 2u) << "both reports are cancelled";
    // A report the system was still sending finds no function any more.
    FakeIpHelper::ReportAddressTo(context, MibAddInstance);
    // Still 4: the late report reaches no callback once the watch is destroyed.
    EXPECT_EQ(changes.load(), 4);
}

TEST_F(NetworkChangeWatchTest, ASystemWithoutTheCallsWatchesWhatItCan) {
    std::atomic<int> changes{0};
    {
        // The address call refuses and the interface slot is empty, so neither registration
        // succeeds and Registered() is 0.
        ProcSwap<decltype(&::NotifyUnicastIpAddressChange)> refused{
            mFake.Procs().NotifyUnicastIpAddressChange, &refuseNotifyAddress};
        ProcSwap<decltype(&::NotifyIpInterfaceChange)> missing{
            mFake.Procs().NotifyIpInterfaceChange, nullptr};
        auto watch = WatchNetworkChanges([&] { ++changes; });
        EXPECT_EQ(watch->Registered(), 0);
    }
    // Checked after the block has closed, so the watch is already destroyed: with nothing
    // registered, nothing is cancelled.
    EXPECT_TRUE(mGiven.Cancelled.empty()) << "nothing to cancel";
    EXPECT_EQ(changes.load(), 0);
}

} // namespace
} // namespace tessel
