#pragma once
// Server status refresh: every server is asked directly (not through its
// relays) with A2S_INFO; the round trip sets the status class and the reply
// gives the name, the map and the player counts shown in its row.

#include "app/serverlist/ServerList.h"
#include "app/status/NameLookup.h"
#include "app/tunnels/ReplyCache.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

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

// A step of a status query at which the network can fail it.
enum class QueryStep { Open, Send, Receive };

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
    // This refresh follows a wake, an outage or a gap in the schedule: every
    // server's count of unanswered refreshes starts again.
    bool RestartCounts = false;
    // How long a query waits for its server's name to be looked up when it
    // has no earlier address of it; a lookup still under way then keeps
    // going for the next refresh.
    std::chrono::milliseconds LookupTimeout{5000};
    // Where host names are looked up; the program's own pool when empty.
    // Tests give one whose lookups hang.
    std::shared_ptr<NameLookups> Lookups{};
    // Tests put a fault between the queries and the network: asked at each
    // step with the server's "host:port", an error it returns is taken as
    // that step's outcome (an open or a send: nothing is sent; a receive:
    // the datagram that came is dropped and the error reported instead,
    // where timed_out ends the read with nothing, as a read's time-out does,
    // and any other error leaves the read open until its deadline).
    std::function<std::error_code(QueryStep, const std::string& address)> Fault{};
};

// How one server's query of a refresh ended.
enum class QueryOutcome {
    Answered,   // a reply came and was read whole
    Unanswered, // a request left this PC; nothing came back, or nothing readable
    NotSent,    // nothing could leave this PC: no address, no socket, no route
    GivenUp,    // cancelled: the record stays as it was
};

// What one refresh found, for its log line and the window.
struct RefreshTally {
    int Answered = 0;
    int Unanswered = 0;
    int NotSent = 0;
    // At least one request of the refresh left this PC.
    bool ReachedNetwork() const { return Answered + Unanswered > 0; }
};

// Queries every server of the list, up to MaxQueries at once, on the calling
// thread; returns what it found when every query has ended. A failed query
// never shows a box: its cause is logged once, when it changes, and it
// counts as no answer. A refresh that reached the network counts a server
// it got nothing from (or could not send to alone) as unanswered; one that
// sent nothing at all counts for nobody and starts every count again.
// Asked for while a refresh of the same list is under way, it waits for that
// one to end instead of querying again, and returns its tally. Blocks: run
// it in a task of its own.
RefreshTally RefreshServerInfo(const ServerList& list, const StatusOptions& options = {});

// Queries only `items`, as a refresh does, on the calling thread: a few
// servers worth asking more often than the whole list. Only their answers
// count: a silence is judged by the refreshes of the whole list, over the
// whole answer limit.
RefreshTally RefreshSomeServers(std::span<ItemInfo* const> items,
                                const StatusOptions& options = {});

// Queries the server at `address` ("host:port") as a refresh of that one
// server does, writes the result into `item` and tells `group` when it ends.
// Never throws and never shows a box.
QueryOutcome queryServerInfo(WaitGroup& group, const std::string& address, ItemInfo& item,
                             const StatusOptions& options = {});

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
