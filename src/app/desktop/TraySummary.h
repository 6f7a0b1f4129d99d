#pragma once
// What the notification-area icon tells at a glance: how many servers answer,
// of how many, and the best round trip among those that answer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "app/serverlist/ServerList.h"

namespace velkora {

enum class TrayState : std::uint8_t {
    AllLive,       // every server answers
    SomeSilent,    // some answer, some do not
    NoneAnswering, // none answers (or there are no servers)
    NoNetwork      // no query could leave this PC: nothing is known of any server
};

struct TraySummary {
    std::int32_t Answering = 0;
    std::int32_t Total = 0;
    // The lowest round trip of the servers that answer; empty when none does.
    std::optional<std::int32_t> BestRoundTripMs;
    TrayState State = TrayState::NoneAnswering;
    friend bool operator==(const TraySummary&, const TraySummary&) = default;
};

// A server answers when a refresh has answered (it has a round trip) and it
// has not since stopped answering. One that no refresh has answered yet does
// not: the icon claims only what a refresh showed.
TraySummary SummariseServers(std::span<const ServerRecord> records);

// The icon's tip: "%d/%d 个服务器在线，最低延迟 %d ms", without the round
// trip ("%d/%d 个服务器在线") when no server answers; "网络不可用" alone
// without a network.
std::string TrayTip(const TraySummary& summary);

} // namespace velkora
