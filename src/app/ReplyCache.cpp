#include "app/ReplyCache.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace velkora {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::uint8_t, 25> kInfoRequest = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x54, 'S', 'o', 'u', 'r', 'c', 'e', ' ', 'E',
    'n',  'g',  'i',  'n',  'e',  ' ', 'Q', 'u', 'e', 'r', 'y', 0x00};
constexpr std::array<std::uint8_t, 9> kRulesZeroRequest = {0xFF, 0xFF, 0xFF, 0xFF, 0x56,
                                                           0x00, 0x00, 0x00, 0x00};

// Session custom data: set while this client's latest request that a server
// may answer with a challenge was a challenge-zero rules request answered from
// the cache *and* forwarded, so the server's challenge reply to it is one the
// client already has. Any other reply with a challenge (to A2S_PLAYER, to
// A2S_INFO, to rules with another challenge) must reach the client, or its
// query never completes.
constexpr const char* kChallengeAnsweredKey = "ChallengeAnswered";

bool isA2S(tessel::Bytes data, std::uint8_t type);

// A2S_INFO, A2S_PLAYER, A2S_RULES and the old challenge request: the requests
// a server may answer with S2C_CHALLENGE.
bool mayDrawChallenge(tessel::Bytes data) {
    return isA2S(data, 0x54) || isA2S(data, 0x55) || isA2S(data, 0x56) || isA2S(data, 0x57);
}

bool startsWith(tessel::Bytes data, std::span<const std::uint8_t> prefix) {
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

bool isA2S(tessel::Bytes data, std::uint8_t type) {
    return data.size() >= 5 && data[0] == 0xFF && data[1] == 0xFF && data[2] == 0xFF &&
           data[3] == 0xFF && data[4] == type;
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

bool challengeAnswered(const tessel::RelaySession& session) {
    const std::any value = session.GetCustomData(kChallengeAnsweredKey);
    const bool* answered = std::any_cast<bool>(&value);
    return answered && *answered;
}

std::int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

} // namespace

CacheSlot MatchRequest(tessel::Bytes data) noexcept {
    if (startsWith(data, kInfoRequest)) {
        return CacheSlot::Info54;
    }
    if (startsWith(data, kRulesZeroRequest)) {
        return CacheSlot::Rules5600;
    }
    if (data.size() >= 9 && isA2S(data, 0x56)) {
        return CacheSlot::Rules56XX;
    }
    return CacheSlot::None;
}

CacheSlot MatchReply(tessel::Bytes data) noexcept {
    if (data.size() > 9 && isA2S(data, 0x49)) {
        return CacheSlot::Info54;
    }
    if (data.size() == 9 && isA2S(data, 0x41)) {
        return CacheSlot::Rules5600;
    }
    if (data.size() > 9 && isA2S(data, 0x45)) {
        return CacheSlot::Rules56XX;
    }
    return CacheSlot::None;
}

void onSrcHandler(tessel::RelaySession& session, tessel::Bytes data) {
    const CacheSlot kind = MatchRequest(data);
    bool answeredAndForwarded = false;
    auto forward = [&] {
        // Set before the request leaves, so the reply cannot overtake it.
        if (mayDrawChallenge(data)) {
            session.SetCustomData(kChallengeAnsweredKey, answeredAndForwarded);
        }
        session.SendToDst(data);
    };
    if (kind == CacheSlot::None) {
        forward();
        return;
    }
    const std::int64_t now = nowNanoseconds();
    const std::shared_ptr<VPData> vp = findVPData(session);
    if (!vp) {
        forward();
        return;
    }
    const Slot slot = slotOf(*vp, kind);
    std::shared_lock lock(slot.Guard);
    if (slot.Data) {
        session.SendToSrc(*slot.Data);
        if (now - slot.Time.load() < slot.Window.count()) {
            return;
        }
        answeredAndForwarded = kind == CacheSlot::Rules5600;
    }
    slot.Time.store(now);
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
    if (kind == CacheSlot::Rules5600 && challengeAnswered(session)) {
        alreadyAnswered = true;
        // One cached answer stands for one forwarded request.
        session.SetCustomData(kChallengeAnsweredKey, false);
    }
    const Slot slot = slotOf(*vp, kind);
    std::unique_lock lock(slot.Guard);
    const bool wasAbsent = !slot.Data;
    if (wasAbsent) {
        slot.Data.emplace(data.begin(), data.end());
    } else {
        slot.Data->assign(data.begin(), data.end());
    }
    if (wasAbsent || (kind == CacheSlot::Rules5600 && !alreadyAnswered)) {
        session.SendToSrc(*slot.Data);
    }
}

} // namespace velkora
