#pragma once
// The query reply cache of one query relay. A game client listing LAN servers
// repeats the same Steam queries many times a second, and the server is far
// away: three kinds of query are answered at once from the last reply of that
// kind, and at most one of each kind per freshness window goes on to the
// server, refreshing the cache behind the client's back.
//
//   slot   request from the client               reply from the server
//   54     A2S_INFO (25 bytes, challenge allowed) FF FF FF FF 49, more than 9 bytes
//   5600   A2S_RULES with challenge 0            FF FF FF FF 41, exactly 9 bytes
//   56XX   any other A2S_RULES                   FF FF FF FF 45, more than 9 bytes
//
// Requests are matched in the order 54, 5600, 56XX; replies in 54, 5600, 56XX.

#include "api/relay/RelayService.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace velkora {

inline constexpr std::chrono::nanoseconds kCacheWindow = std::chrono::seconds(33);

// A monotonic clock; tests put in one they move by hand.
using CacheClock = std::function<std::chrono::nanoseconds()>;
std::chrono::nanoseconds SteadyCacheClock();

class VPData {
public:
    explicit VPData(std::chrono::nanoseconds window = kCacheWindow,
                    CacheClock clock = SteadyCacheClock)
        : VPData(window, window, window, std::move(clock)) {}
    VPData(std::chrono::nanoseconds window54, std::chrono::nanoseconds window56XX,
           std::chrono::nanoseconds window5600, CacheClock clock = SteadyCacheClock)
        : mWindow54(window54), mWindow56XX(window56XX), mWindow5600(window5600),
          mClock(std::move(clock)) {}
    VPData(const VPData&) = delete;
    VPData& operator=(const VPData&) = delete;

    // Each slot: the last reply (absent until the first arrives), the time
    // (monotonic nanoseconds) a request of its kind was last forwarded, and
    // the lock that guards the reply. The time is atomic because source
    // handlers update it while sharing the read side of the lock.
    std::optional<std::vector<std::uint8_t>> mCache54Data;
    std::atomic<std::int64_t> mCache54Time{0};
    mutable std::shared_mutex mCache54Guard;
    std::optional<std::vector<std::uint8_t>> mCache56XXData;
    std::atomic<std::int64_t> mCache56XXTime{0};
    mutable std::shared_mutex mCache56XXGuard;
    std::optional<std::vector<std::uint8_t>> mCache5600Data;
    std::atomic<std::int64_t> mCache5600Time{0};
    mutable std::shared_mutex mCache5600Guard;

    const std::chrono::nanoseconds mWindow54;
    const std::chrono::nanoseconds mWindow56XX;
    const std::chrono::nanoseconds mWindow5600;
    const CacheClock mClock;
};

// The key under which a query relay carries its VPData (a std::shared_ptr<VPData>).
inline constexpr const char* kVPDataKey = "VPData";

enum class CacheSlot { None, Info54, Rules5600, Rules56XX };

// Which slot a datagram from the client asks for, and which a server reply fills.
CacheSlot MatchRequest(tessel::Bytes data) noexcept;
CacheSlot MatchReply(tessel::Bytes data) noexcept;

// The query relay's data handlers. Both find the cache through the session's
// relay; without one they pass datagrams on unchanged.
void onSrcHandler(tessel::RelaySession& session, tessel::Bytes data);
void onDstHandler(tessel::RelaySession& session, tessel::Bytes data);

} // namespace velkora
