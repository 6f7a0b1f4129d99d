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

// Session custom data: what this client's latest request that a server may
// answer with S2C_CHALLENGE means for such an answer. Challenge replies all
// share slot 5600, but only one kind is an answer the client already has.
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
constexpr const char* kChallengeStateKey = "ChallengeState";

// A2S_INFO, A2S_PLAYER, A2S_RULES and the old challenge request: the requests
// a server may answer with S2C_CHALLENGE.
bool mayDrawChallenge(tessel::Bytes data) {
    return IsA2S(data, 0x54) || IsA2S(data, 0x55) || IsA2S(data, 0x56) || IsA2S(data, 0x57);
}

bool startsWith(tessel::Bytes data, std::span<const std::uint8_t> prefix) {
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

struct Slot {
    std::optional<std::vector<std::uint8_t>>& Data;
    std::atomic<std::int64_t>& Time;
    std::shared_mutex& Guard;
    std::chrono::nanoseconds Window;
};

Slot slotOf(VPData& vp, CacheSlot kind) {
    switch (kind) {
    case CacheSlot::Info54:
        return {vp.mCache54Data, vp.mCache54Time, vp.mCache54Guard, vp.mWindow54};
    case CacheSlot::Rules5600:
        return {vp.mCache5600Data, vp.mCache5600Time, vp.mCache5600Guard, vp.mWindow5600};
    default:
        return {vp.mCache56XXData, vp.mCache56XXTime, vp.mCache56XXGuard, vp.mWindow56XX};
    }
}

std::shared_ptr<VPData> findVPData(tessel::RelaySession& session) {
    // Every session a relay hands to its handlers is a UDP one.
    const std::any value =
        static_cast<tessel::UDPRelaySession&>(session).GetUDPRelay().GetCustomData(kVPDataKey);
    if (const auto* vp = std::any_cast<std::shared_ptr<VPData>>(&value)) {
        return *vp;
    }
    return nullptr;
}

// Session custom data: true while this client's request of that kind went
// to the server without an answer from the slot, so the server's reply is
// the client's only answer and must reach it even though the slot is filled.
constexpr const char* kAwaiting54Key = "Awaiting54";
constexpr const char* kAwaiting56XXKey = "Awaiting56XX";

const char* awaitingKey(CacheSlot kind) {
    return kind == CacheSlot::Info54 ? kAwaiting54Key : kAwaiting56XXKey;
}

// A cached rules reply is served only to a request that carries the challenge
// the server handed out (held in slot 5600): the challenge exists to keep a
// forged 9-byte request from drawing a reply of kilobytes to someone else.
bool carriesCachedChallenge(VPData& vp, tessel::Bytes request) {
    std::shared_lock lock(vp.mCache5600Guard);
    const auto& challenge = vp.mCache5600Data;
    return challenge && challenge->size() == 9 && request.size() >= 9 &&
           std::equal(challenge->begin() + 5, challenge->end(), request.begin() + 5);
}

ChallengeState challengeState(const tessel::RelaySession& session) {
    const std::any value = session.GetCustomData(kChallengeStateKey);
    const ChallengeState* state = std::any_cast<ChallengeState>(&value);
    return state ? *state : ChallengeState::None;
}

} // namespace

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

void onSrcHandler(tessel::RelaySession& session, tessel::Bytes data) {
    const CacheSlot kind = MatchRequest(data);
    ChallengeState next = ChallengeState::None;
    auto forward = [&] {
        // Set before the request leaves, so the reply cannot overtake it.
        if (mayDrawChallenge(data)) {
            session.SetCustomData(kChallengeStateKey, next);
        }
        session.SendToDst(data);
    };
    if (kind == CacheSlot::None) {
        forward();
        return;
    }
    const std::shared_ptr<VPData> vp = findVPData(session);
    if (!vp) {
        forward();
        return;
    }
    const std::int64_t now = vp->mClock().count();
    const Slot slot = slotOf(*vp, kind);
    const bool servable = kind != CacheSlot::Rules56XX || carriesCachedChallenge(*vp, data);
    bool answered = false;
    std::shared_lock lock(slot.Guard);
    if (slot.Data && servable) {
        answered = true;
        session.SendToSrc(*slot.Data);
        const bool fresh = now - slot.Time.load() < slot.Window.count();
        // The challenged repeat of a refresh the server asked a challenge for.
        const bool finishesRefresh = kind == CacheSlot::Info54 &&
                                     data.size() > kA2SInfoRequest.size() &&
                                     challengeState(session) == ChallengeState::InfoChallenged;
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
    if (servable || !slot.Data) {
        slot.Time.store(now);
    }
    if (kind != CacheSlot::Rules5600) {
        session.SetCustomData(awaitingKey(kind), !answered);
    }
    forward();
}

void onDstHandler(tessel::RelaySession& session, tessel::Bytes data) {
    const CacheSlot kind = MatchReply(data);
    if (kind == CacheSlot::None) {
        session.SendToSrc(data);
        return;
    }
    const std::shared_ptr<VPData> vp = findVPData(session);
    if (!vp) {
        session.SendToSrc(data);
        return;
    }
    bool alreadyAnswered = false;
    bool awaited = false;
    if (kind != CacheSlot::Rules5600) {
        const std::any value = session.GetCustomData(awaitingKey(kind));
        const bool* flag = std::any_cast<bool>(&value);
        awaited = flag && *flag;
        if (awaited) {
            session.SetCustomData(awaitingKey(kind), false);
        }
    }
    if (kind == CacheSlot::Rules5600) {
        const ChallengeState state = challengeState(session);
        alreadyAnswered = state == ChallengeState::RulesAnswered;
        if (state == ChallengeState::RulesAnswered || state == ChallengeState::InfoRefresh) {
            // One forwarded request, one answer.
            session.SetCustomData(kChallengeStateKey, state == ChallengeState::InfoRefresh
                                                          ? ChallengeState::InfoChallenged
                                                          : ChallengeState::None);
        }
    }
    const Slot slot = slotOf(*vp, kind);
    std::unique_lock lock(slot.Guard);
    const bool wasAbsent = !slot.Data;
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
