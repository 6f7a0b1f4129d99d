/*
 * Keeps each server's recent round trips and its run of unanswered refreshes in a StatusHistory.
 * NoteAnswered and NoteUnanswered update it once per refresh. RoundTripFigure and
 * MinutesSinceAnswer read it. An answer restarts the unanswered run, and the first answer after
 * the server was flagged as not answering discards the older round trips.
 */
#include "app/status/RoundTrip.h"

#include "app/status/ServerStatus.h"

#include <algorithm>
#include <array>
#include <limits>

namespace velkora {

std::optional<std::int32_t> RoundTripFigure(const StatusHistory& history) {
    const std::size_t count = std::min(history.RoundTripCount, history.RoundTrips.size());
    if (count == 0) {
        return std::nullopt;
    }
    // For example, 40, 90 and 60 ms give max(min(40, 90), min(max(40, 90), 60)) = max(40, 60) = 60
    // ms; only the first three slots are ever read.
    const auto& t = history.RoundTrips;
    // Of three the middle one; of two the smaller; of one itself.
    const std::chrono::nanoseconds median =
        count == 1   ? t[0]
        : count == 2 ? std::min(t[0], t[1])
                     : std::max(std::min(t[0], t[1]), std::min(std::max(t[0], t[1]), t[2]));
    // Rounded down to whole milliseconds, then clamped so that the cast to int32 stays defined.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(median).count();
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::int32_t>::max()));
}

void NoteAnswered(ServerRecord& record, StatusHistory& history,
                  std::optional<std::chrono::nanoseconds> best, std::chrono::nanoseconds now) {
    if (record.NotAnswering) {
        // Drops the trips from before the outage, so the figure counts only answers that came
        // after it.
        history.RoundTripCount = 0;
    }
    record.NotAnswering = false;
    RestartUnansweredCount(history);
    history.LastAnswer = now;
    if (!history.FirstRefresh) {
        history.FirstRefresh = now;
    }
    if (best) {
        auto& trips = history.RoundTrips;
        if (history.RoundTripCount < trips.size()) {
            trips[history.RoundTripCount++] = *best;
        } else {
            // Once the slots are full, the oldest trip at the front falls away and the newest goes
            // last, keeping the trips in arrival order.
            std::rotate(trips.begin(), trips.begin() + 1, trips.end());
            trips.back() = *best;
        }
    }
    record.RoundTripMs = RoundTripFigure(history);
    // When there is no figure, the previous State is kept.
    if (record.RoundTripMs) {
        record.State = StatusClass(std::chrono::milliseconds(*record.RoundTripMs));
    }
}

void NoteUnanswered(ServerRecord& record, StatusHistory& history, std::chrono::nanoseconds now,
                    std::chrono::nanoseconds limit) {
    if (!history.FirstRefresh) {
        history.FirstRefresh = now;
    }
    if (history.UnansweredRefreshes == 0 || !history.FirstUnanswered) {
        history.FirstUnanswered = now;
    }
    ++history.UnansweredRefreshes;
    // Needs both enough consecutive unanswered refreshes and enough time since the first of them;
    // only NoteAnswered clears the flag.
    if (history.UnansweredRefreshes >= kUnansweredRefreshes &&
        now - *history.FirstUnanswered >= limit) {
        record.NotAnswering = true;
    }
}

void RestartUnansweredCount(StatusHistory& history) {
    history.UnansweredRefreshes = 0;
    history.FirstUnanswered.reset();
}

std::optional<std::int64_t> MinutesSinceAnswer(const StatusHistory& history,
                                               std::chrono::nanoseconds now) {
    if (!history.LastAnswer) {
        return std::nullopt;
    }
    // Whole minutes, rounded down; a `now` earlier than the last answer gives 0.
    return std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::minutes>(now - *history.LastAnswer).count());
}

} // namespace velkora
