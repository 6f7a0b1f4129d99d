#pragma once
// The A2S_INFO exchanges of one refresh, all on the calling thread: every
// query has its own connected socket, and one io_context waits for all of
// them. A refresh costs sockets and no threads, which matters under Wine,
// where a new thread's start clears about a megabyte of its stack, far more
// than a query itself costs.

#include "app/serverlist/ServerList.h"
#include "app/status/ServerStatus.h"

#include <cstddef>
#include <exception>
#include <functional>
#include <span>
#include <string>

namespace velkora {

struct InfoTarget {
    std::string Address; // "host:port"
    ItemInfo* Item = nullptr;
};

// Queries every target, at most options.MaxQueries at once, and returns when
// every query has ended (or was given up for options.Cancel). `ended` runs on
// this thread as each one ends, with the failure to report, if any; a query
// given up for Cancel ends without one and leaves its record alone.
void RunInfoQueries(std::span<const InfoTarget> targets, const StatusOptions& options,
                    const std::function<void(std::size_t, std::exception_ptr)>& ended);

} // namespace velkora
