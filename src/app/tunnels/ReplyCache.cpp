#include "app/tunnels/ReplyCache.h"

#include "app/tunnels/A2S.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace velkora {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::uint8_t, 9> kRulesZeroRequest = {0xFF, 0xFF, 0xFF, 0xFF, 0x56,
                                                           0x00, 0x00, 0x00, 0x00};

// Session custom data: the client's SessionCacheState.
constexpr const char* kSessionStateKey = "VPSession";

// A2S_INFO, A2S_PLAYER, A2S_RULES and the old challenge request: the requests
// a server may answer with S2C_CHALLENGE.
bool mayDrawChallenge(tessel::Bytes data) {
    return IsA2S(data, 0x54) || IsA2S(data, 0x55) || IsA2S(data, 0x56) || IsA2S(data, 0x57);
}

bool startsWith(tessel::Bytes data, std::span<const std::uint8_t> prefix) {
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

// A cached rules reply is served only to a request that carries the challenge
// the server handed out (held in slot 5600): the challenge exists to keep a
// forged 9-byte request from drawing a reply of kilobytes to someone else.
bool carriesCachedChallenge(VPData& vp, tessel::Bytes request) {
    const CacheEntry& entry = vp.Entry(CacheSlot::Rules5600);
    std::shared_lock lock(entry.Guard);
    const auto& challenge = entry.Data;
    return challenge && challenge->size() == 9 && request.size() >= 9 &&
           std::equal(challenge->begin() + 5, challenge->end(), request.begin() + 5);
}

std::shared_ptr<SessionCacheState> findSessionState(const tessel::RelaySession& session) {
    const std::any value = session.GetCustomData(kSessionStateKey);
    if (const auto* state = std::any_cast<std::shared_ptr<SessionCacheState>>(&value)) {
        return *state;
    }
    return nullptr;
}

} // namespace

VPData::VPData(std::chrono::nanoseconds window54, std::chrono::nanoseconds window56XX,
               std::chrono::nanoseconds window5600, CacheClock clock)
    : mClock(std::move(clock)) {
    Entry(CacheSlot::Info54).Window = window54;
    Entry(CacheSlot::Rules5600).Window = window5600;
    Entry(CacheSlot::Rules56XX).Window = window56XX;
}

std::shared_ptr<SessionCacheState> VPData::SessionState(tessel::RelaySession& session) {
    if (auto state = findSessionState(session)) {
        return state;
    }
    std::lock_guard lock(mSessionStateGuard);
    if (auto state = findSessionState(session)) {
        return state;
    }
    auto state = std::make_shared<SessionCacheState>();
    session.SetCustomData(kSessionStateKey, state);
    return state;
}

CacheHandlers CreateCacheHandlers(std::shared_ptr<VPData> cache) {
    return {[cache](tessel::RelaySession& session, tessel::Bytes data) {
                onSrcHandler(*cache, session, data);
            },
            [cache](tessel::RelaySession& session, tessel::Bytes data) {
                onDstHandler(*cache, session, data);
            }};
}

std::chrono::nanoseconds SteadyCacheClock() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
}

CacheSlot MatchRequest(tessel::Bytes data) noexcept {
    if (StartsWithA2SInfoRequest(data)) {
        return CacheSlot::Info54;
    }
    if (startsWith(data, kRulesZeroRequest)) {
        return CacheSlot::Rules5600;
    }
    if (data.size() >= 9 && IsA2S(data, 0x56)) {
        return CacheSlot::Rules56XX;
    }
    return CacheSlot::None;
}

CacheSlot MatchReply(tessel::Bytes data) noexcept {
    if (data.size() > 9 && IsA2S(data, 0x49)) {
        return CacheSlot::Info54;
    }
    if (IsA2SChallenge(data)) {
        return CacheSlot::Rules5600;
    }
    if (data.size() > 9 && IsA2S(data, 0x45)) {
        return CacheSlot::Rules56XX;
    }
    return CacheSlot::None;
}

void onSrcHandler(VPData& vp, tessel::RelaySession& session, tessel::Bytes data) {
    const CacheSlot kind = MatchRequest(data);
    const bool drawsChallenge = mayDrawChallenge(data);
    if (kind == CacheSlot::None && !drawsChallenge) {
        session.SendToDst(data);
        return;
    }
    const std::shared_ptr<SessionCacheState> state = vp.SessionState(session);
    ChallengeState next = ChallengeState::None;
    auto forward = [&] {
        // Set before the request leaves, so the reply cannot overtake it.
        if (drawsChallenge) {
            state->Challenge.store(next);
        }
        return session.SendToDst(data);
    };
    if (kind == CacheSlot::None) {
        forward();
        return;
    }
    const std::int64_t now = vp.mClock().count();
    CacheEntry& slot = vp.Entry(kind);
    const bool servable = kind != CacheSlot::Rules56XX || carriesCachedChallenge(vp, data);
    bool answered = false;
    std::shared_lock lock(slot.Guard);
    // A reply from a server that has stopped answering is no answer: the
    // request goes on as to an empty slot, and the reply, if one comes, is
    // passed on as a first one.
    const bool live = vp.Live(slot, now);
    if (live && servable) {
        answered = true;
        session.SendToSrc(*slot.Data);
        const bool fresh = now - slot.Time.load() < slot.Window.count();
        // The challenged repeat of a refresh the server asked a challenge for.
        const bool finishesRefresh = kind == CacheSlot::Info54 &&
                                     data.size() > kA2SInfoRequest.size() &&
                                     state->Challenge.load() == ChallengeState::InfoChallenged;
        if (fresh && !finishesRefresh) {
            return;
        }
        // A bare A2S_INFO refresh may draw a challenge; its challenged repeat
        // completes the refresh.
        const bool bareInfo = kind == CacheSlot::Info54 && data.size() == kA2SInfoRequest.size();
        next = kind == CacheSlot::Rules5600 ? ChallengeState::RulesAnswered
               : bareInfo                   ? ChallengeState::InfoRefresh
                                            : ChallengeState::None;
    }
    // A request the slot could not serve is no refresh of it: its answer is
    // most likely a new challenge, and the cached reply still wants renewing.
    const bool refreshes = servable || !live;
    const std::int64_t before = slot.Time.load();
    if (refreshes) {
        slot.Time.store(now);
    }
    if (kind == CacheSlot::Info54) {
        state->Awaiting54.store(!answered);
    } else if (kind == CacheSlot::Rules56XX) {
        state->Awaiting56XX.store(!answered);
    }
    if (!forward() && refreshes) {
        // A request that never left (this side's network just changed) is no
        // refresh: the next one goes to the server instead of waiting out the
        // window. Unless another request has refreshed the slot meanwhile.
        std::int64_t mine = now;
        slot.Time.compare_exchange_strong(mine, before);
    }
}

void onDstHandler(VPData& vp, tessel::RelaySession& session, tessel::Bytes data) {
    const CacheSlot kind = MatchReply(data);
    if (kind == CacheSlot::None) {
        session.SendToSrc(data);
        return;
    }
    const std::shared_ptr<SessionCacheState> state = vp.SessionState(session);
    bool alreadyAnswered = false;
    bool awaited = false;
    if (kind == CacheSlot::Info54) {
        awaited = state->Awaiting54.exchange(false);
    } else if (kind == CacheSlot::Rules56XX) {
        awaited = state->Awaiting56XX.exchange(false);
    } else {
        const ChallengeState challenge = state->Challenge.load();
        alreadyAnswered = challenge == ChallengeState::RulesAnswered;
        if (challenge == ChallengeState::RulesAnswered ||
            challenge == ChallengeState::InfoRefresh) {
            // One forwarded request, one answer.
            state->Challenge.store(challenge == ChallengeState::InfoRefresh
                                       ? ChallengeState::InfoChallenged
                                       : ChallengeState::None);
        }
    }
    CacheEntry& slot = vp.Entry(kind);
    const std::int64_t now = vp.mClock().count();
    std::unique_lock lock(slot.Guard);
    const bool wasAbsent = !slot.Data;
    slot.ReplyTime.store(now);
    if (wasAbsent) {
        slot.Data.emplace(data.begin(), data.end());
    } else {
        slot.Data->assign(data.begin(), data.end());
    }
    if (wasAbsent || awaited || (kind == CacheSlot::Rules5600 && !alreadyAnswered)) {
        session.SendToSrc(*slot.Data);
    }
}

} // namespace velkora
