#pragma once
// The round trip a server's row shows, and whether the server still answers.
//
// One refresh's best round trip can be a spike (a loaded link, a server busy
// saving its world); what a player can trust is the median of the last three
// answered refreshes. A server counts as not answering once several
// refreshes in a row, spanning the answer limit, got no answer from it. Its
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

// A refresh that reached the network, begun at `now`, got no answer from
// the server (or could not send to it alone). The server is not answering
// once at least kUnansweredRefreshes such refreshes in a row span `limit`:
// the program's own attempts decide, never the wall clock alone, so a PC
// that slept or lost its network calls no server dead.
inline constexpr int kUnansweredRefreshes = 3;
void NoteUnanswered(ServerRecord& record, StatusHistory& history, std::chrono::nanoseconds now,
                    std::chrono::nanoseconds limit);

// After a wake, a network outage or a gap in the schedule the count of
// unanswered refreshes starts again; the row keeps its figures meanwhile.
void RestartUnansweredCount(StatusHistory& history);

// Whole minutes since the server last answered; empty when it never did.
std::optional<std::int64_t> MinutesSinceAnswer(const StatusHistory& history,
                                               std::chrono::nanoseconds now);

} // namespace velkora
