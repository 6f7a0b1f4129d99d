#pragma once
// Server status refresh: every server is asked directly (not through its
// relays) with A2S_INFO; the round trip sets the status class and the reply
// gives the name, the map and the player counts shown in its row.

#include "app/serverlist/ServerList.h"
#include "app/tunnels/ReplyCache.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velkora {

// Counts tasks still running; Wait returns when the count is back at zero.
class WaitGroup {
public:
    void Add(int n);
    void Done();
    void Wait();

private:
    std::mutex mGuard;
    std::condition_variable mCond;
    int mCount = 0;
};

struct StatusOptions {
    // How long one read waits for the server's answer.
    std::chrono::milliseconds ReadTimeout{2000};
    // When set and true, queries give up at their next read (a tool that is
    // asked to end does not wait out a refresh). The record stays unchanged.
    const std::atomic<bool>* Cancel = nullptr;
    // Queries under way at once. Servers beyond it wait for a free place, so
    // a long list costs this many sockets, not one per server. Every query
    // of a refresh runs on the refreshing thread.
    int MaxQueries = 32;
    // The clock a round trip is timed by, as time since its epoch; the
    // steady clock when empty. Read on the refreshing thread. Tests give one
    // that only their test server moves, so that a loaded machine cannot
    // change the status class a reply earns.
    std::function<std::chrono::nanoseconds()> RoundTripClock{};
    // How long a server's refreshes may go unanswered before its row says it
    // is not answering; the same limit the reply cache keeps a reply for.
    std::chrono::nanoseconds AnswerLimit = kAnswerLimit;
};

// Queries every server of the list, up to MaxQueries at once, on the calling
// thread; returns when
// every query has ended, without waiting for the error boxes of failed ones.
// Asked for while a refresh of the same list is under way, it waits for that
// one to end instead of querying again. Blocks: run it in a task of its own.
void RefreshServerInfo(const ServerList& list, const StatusOptions& options = {});

// Queries only `items`, the same way, on the calling thread (a few servers
// worth asking more often than the whole list).
void RefreshSomeServers(std::span<ItemInfo* const> items, const StatusOptions& options = {});

// Queries the server at `address` ("host:port") and writes the result into
// `item`, with its round-trip figure and whether it is answering (an address
// that does not resolve counts as no answer); tells `group` when it ends. Never throws: a reply
// that cannot be read, or a socket that cannot be had for a resolved address, is reported through
// CheckPanic on a reporting task of its own, one report at a time. Otherwise a query that gets no
// answer changes only NotAnswering.
void queryServerInfo(WaitGroup& group, const std::string& address, ItemInfo& item,
                     const StatusOptions& options = {});

// Returns once every failure reported so far has been shown.
void FlushStatusReports();

// ---- The pieces of a query that need no network ----

// Smooth for a round trip of at most 150 ms, Average for at most 500 ms, else Poor.
ServerState StatusClass(std::chrono::nanoseconds best);

// The round trips a state stands for: "<=150ms", "<=500ms", ">500ms"; "-"
// for a server that did not answer (or a state not from a query).
const char* RoundTripText(ServerState state) noexcept;

// The display name of a map code (exact match, letter case counts), or the code.
std::string TranslateMap(std::string_view code);

// What an A2S_INFO reply changes in a record. Fields are filled in the order
// they are read; a reply that misses a condition keeps what came before it
// and names the condition in Failure.
struct InfoUpdate {
    std::optional<ServerState> State;
    std::optional<std::string> Name;
    std::optional<std::string> Map;
    std::optional<std::int32_t> CurNum;
    std::optional<std::int32_t> MaxNum;
    std::string Failure; // empty: the whole reply was read

    void ApplyTo(ServerRecord& record) const;
};

// Reads a reply whose best round trip was `best`.
InfoUpdate ParseInfoReply(std::span<const std::uint8_t> reply, std::chrono::nanoseconds best);

} // namespace velkora
