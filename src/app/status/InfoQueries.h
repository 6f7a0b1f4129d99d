#pragma once
// The A2S_INFO exchanges of one refresh, all on the calling thread: every
// query has its own connected socket, and one io_context waits for all of
// them. A refresh costs sockets and no threads, which matters under Wine,
// where a new thread's start clears about a megabyte of its stack, far more
// than a query itself costs.

#include "app/serverlist/ServerList.h"
#include "app/status/ServerStatus.h"

#include <cstddef>
#include <functional>
#include <span>
#include <string>

namespace velkora {

struct InfoTarget {
    std::string Address; // "host:port"
    ItemInfo* Item = nullptr;
};

// How a query ended, and why it failed, if it did: the text is the same for
// the same cause, so that a cause is logged once, not at every refresh.
struct QueryEnd {
    QueryOutcome Outcome = QueryOutcome::GivenUp;
    std::string Failure;
};

// Queries every target, at most options.MaxQueries at once, and returns when
// every query has ended (or was given up for options.Cancel). `ended` runs on
// this thread as each one ends; a query given up for Cancel leaves its record
// alone. Each attempt has a socket of its own, so that a reply to an earlier
// attempt lands on a closed port and is never timed against a later request;
// a challenge and its answer stay on their attempt's socket.
void RunInfoQueries(std::span<const InfoTarget> targets, const StatusOptions& options,
                    const std::function<void(std::size_t, const QueryEnd&)>& ended);

} // namespace velkora
