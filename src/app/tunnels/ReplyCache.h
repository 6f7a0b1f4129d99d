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
//
// Only a live server is answered for: a slot whose last reply through this
// relay is the answer limit old counts as empty again, so the game's list
// loses a server that went down instead of offering it all evening.

#include "api/relay/RelayService.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace velkora {

inline constexpr std::chrono::nanoseconds kCacheWindow = std::chrono::seconds(33);

// How long a server may go without an answer before it counts as not
// answering, here and in the window. A client listing servers has a request
// forwarded once per freshness window, and the window's refresh asks every
// 30 s: 90 s is two forwarded requests and three refreshes (of five
// attempts each) in a row without an answer, which a lost datagram or a
// moment's congestion never makes, while a server that went down leaves the
// game's list within a minute and a half.
inline constexpr std::chrono::nanoseconds kAnswerLimit = std::chrono::seconds(90);

// A monotonic clock; tests put in one they move by hand.
using CacheClock = std::function<std::chrono::nanoseconds()>;
std::chrono::nanoseconds SteadyCacheClock();

enum class CacheSlot { None, Info54, Rules5600, Rules56XX };

// One kind of reply: the last one (absent until the first arrives), the time
// (monotonic nanoseconds) a request of its kind was last forwarded, when the
// reply came, and the lock that guards the reply. The forwarding time is
// atomic because source handlers update it while sharing the read side of
// the lock.
struct CacheEntry {
    std::optional<std::vector<std::uint8_t>> Data;
    std::atomic<std::int64_t> Time{0};
    std::atomic<std::int64_t> ReplyTime{0};
    mutable std::shared_mutex Guard;
    std::chrono::nanoseconds Window{kCacheWindow};
};

// What a server's S2C_CHALLENGE means for the client whose latest request
// could draw one. Challenge replies all share slot 5600, but only one kind is
// an answer the client already has.
//
//   state           set when the client's request was      a challenge reply then
//   None            anything else                          reaches the client
//   RulesAnswered   rules with challenge 0, answered from  is kept from the client
//                   slot 5600 and forwarded                (it has one already)
//   InfoRefresh     A2S_INFO answered from slot 54 and     reaches the client, and
//                   forwarded because the slot was stale   the client's challenged
//                                                          A2S_INFO is forwarded too
//   InfoChallenged  (set by the reply above)               reaches the client
//
// Without RulesAnswered-only suppression a client whose player, rules or info
// request draws a challenge would never get it while slot 5600 is filled;
// without InfoChallenged a server that wants a challenge for A2S_INFO would
// never refresh slot 54, since the challenged request arrives while the slot
// still counts as fresh.
enum class ChallengeState : std::uint8_t { None, RulesAnswered, InfoRefresh, InfoChallenged };

// What the cache remembers of one client (one relay session). Source and
// destination handlers of a session run on different threads.
struct SessionCacheState {
    std::atomic<ChallengeState> Challenge{ChallengeState::None};
    // True while this client's request of that kind went to the server
    // without an answer from the slot, so the server's reply is the client's
    // only answer and must reach it even though the slot is filled.
    std::atomic<bool> Awaiting54{false};
    std::atomic<bool> Awaiting56XX{false};
};

class VPData {
public:
    explicit VPData(std::chrono::nanoseconds window = kCacheWindow,
                    CacheClock clock = SteadyCacheClock)
        : VPData(window, window, window, std::move(clock)) {}
    VPData(std::chrono::nanoseconds window54, std::chrono::nanoseconds window56XX,
           std::chrono::nanoseconds window5600, CacheClock clock = SteadyCacheClock);
    VPData(const VPData&) = delete;
    VPData& operator=(const VPData&) = delete;

    // The entry of a slot other than None.
    CacheEntry& Entry(CacheSlot slot) noexcept {
        return mSlots[static_cast<std::size_t>(slot) - 1];
    }
    // The state of the client behind `session`, made on first use.
    std::shared_ptr<SessionCacheState> SessionState(tessel::RelaySession& session);

    // Indexed by CacheSlot less one: Info54, Rules5600, Rules56XX.
    // Whether a slot holds a reply young enough to be served at `now`.
    bool Live(const CacheEntry& entry, std::int64_t now) const noexcept {
        return entry.Data && now - entry.ReplyTime.load() < mAnswerLimit.count();
    }

    std::array<CacheEntry, 3> mSlots;
    const CacheClock mClock;
    // A reply older than this is no longer served; set before the relay
    // hands the cache any datagram.
    std::chrono::nanoseconds mAnswerLimit = kAnswerLimit;

private:
    // Makes each session's state exactly once while handlers race for it.
    std::mutex mSessionStateGuard;
};

// The key under which a query relay carries its VPData (a std::shared_ptr<VPData>).
inline constexpr const char* kVPDataKey = "VPData";

// Which slot a datagram from the client asks for, and which a server reply fills.
CacheSlot MatchRequest(tessel::Bytes data) noexcept;
CacheSlot MatchReply(tessel::Bytes data) noexcept;

// The query relay's data handlers, serving `cache`.
void onSrcHandler(VPData& cache, tessel::RelaySession& session, tessel::Bytes data);
void onDstHandler(VPData& cache, tessel::RelaySession& session, tessel::Bytes data);

// The two handlers of a query relay, each holding `cache` for as long as the
// relay holds them: a datagram finds its cache without a look-up.
struct CacheHandlers {
    tessel::DataHandleFunc Src;
    tessel::DataHandleFunc Dst;
};
CacheHandlers CreateCacheHandlers(std::shared_ptr<VPData> cache);

} // namespace velkora
