#pragma once
// The round trip a server's row shows, and whether the server still answers.
//
// One refresh's best round trip can be a spike (a loaded link, a server busy
// saving its world); what a player can trust is the median of the last three
// answered refreshes. A server counts as not answering once its refreshes
// have got no answer for the answer limit, counted from its last answer (or,
// for a server that never answered, from the end of the first refresh). Its
// old round trips say nothing about the route it comes back on, so a server
// that answers again starts its figure afresh, and is live at once.

#include "app/serverlist/ServerList.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace velkora {

// The figure of `history`, in whole milliseconds: the median of the kept
// round trips; of two, the smaller (nothing tells which of two is the
// spike, and a route never beats its own latency). Empty without any.
std::optional<std::int32_t> RoundTripFigure(const StatusHistory& history);

// A refresh of the server ended at `now` with an answer. `best` is its best
// timed round trip (empty when no answer was long enough to be timed).
// Sets RoundTripMs, NotAnswering and, from the figure, State.
void NoteAnswered(ServerRecord& record, StatusHistory& history,
                  std::optional<std::chrono::nanoseconds> best, std::chrono::nanoseconds now);

// A refresh of the server ended at `now` without an answer: the server is
// not answering once its silence has lasted `limit`.
void NoteUnanswered(ServerRecord& record, StatusHistory& history, std::chrono::nanoseconds now,
                    std::chrono::nanoseconds limit);

// Whole minutes since the server last answered; empty when it never did.
std::optional<std::int64_t> MinutesSinceAnswer(const StatusHistory& history,
                                               std::chrono::nanoseconds now);

} // namespace velkora
