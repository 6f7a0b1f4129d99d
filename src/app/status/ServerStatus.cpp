// Server status refresh.
//
// Contents:
//   WaitGroup                counting the status tasks of one refresh
//   StatusClass, TranslateMap, ParseInfoReply   the query's pure parts
//   refreshTargets           one refresh: queries, failures logged once,
//                            the rows' counts of unanswered refreshes
//   RefreshServerInfo        every server, one refresh of a list at a time

#include "app/status/ServerStatus.h"

#include "api/Thread.h"
#include "app/common/Decimal.h"
#include "app/common/Utility.h"
#include "app/status/InfoQueries.h"
#include "app/status/RoundTrip.h"

#include "app/common/Log.h"

#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <vector>

namespace velkora {
namespace {

// A free-slot count: a decimal number within 32 bits; anything else reads as 0.
std::int64_t readSlotCount(std::string_view text) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    const std::optional<std::int64_t> value = ReadDecimal(text);
    return value && *value <= kMax && *value >= -kMax ? *value : 0;
}

std::int32_t clampTo32(std::int64_t v) {
    if (v > std::numeric_limits<std::int32_t>::max()) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (v < std::numeric_limits<std::int32_t>::min()) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(v);
}

} // namespace

void WaitGroup::Add(int n) {
    std::lock_guard lock(mGuard);
    mCount += n;
}

void WaitGroup::Done() {
    std::lock_guard lock(mGuard);
    if (--mCount <= 0) {
        mCond.notify_all();
    }
}

void WaitGroup::Wait() {
    std::unique_lock lock(mGuard);
    mCond.wait(lock, [this] { return mCount <= 0; });
}

ServerState StatusClass(std::chrono::nanoseconds best) {
    using namespace std::chrono_literals;
    if (best <= 150ms) {
        return ServerState::Smooth;
    }
    if (best <= 500ms) {
        return ServerState::Average;
    }
    return ServerState::Poor;
}

const char* RoundTripText(ServerState state) noexcept {
    switch (state) {
    case ServerState::Smooth:
        return "<=150ms";
    case ServerState::Average:
        return "<=500ms";
    case ServerState::Poor:
        return ">500ms";
    default:
        return "-";
    }
}

std::string TranslateMap(std::string_view code) {
    static constexpr std::pair<std::string_view, std::string_view> kMaps[] = {
        {"TheIsland", "孤岛"},    {"Ragnarok", "仙境"},      {"Genesis", "创一"},
        {"Gen2", "创二"},         {"TheCenter", "中心"},     {"Extinction", "灭绝"},
        {"Valguero_P", "瓦罗"},   {"ScorchedEarth", "焦土"}, {"Aberration", "畸变"},
        {"CrystalIsles", "晶岛"}, {"LostIsland", "失岛"},    {"Fjordur", "维京"},
    };
    for (const auto& [key, display] : kMaps) {
        if (code == key) {
            return std::string(display);
        }
    }
    return std::string(code);
}

void InfoUpdate::ApplyTo(ServerRecord& r) const {
    if (State) {
        r.State = *State;
    }
    if (Name) {
        r.Name = *Name;
    }
    if (Map) {
        r.Map = *Map;
    }
    if (CurNum) {
        r.CurNum = *CurNum;
    }
    if (MaxNum) {
        r.MaxNum = *MaxNum;
    }
}

InfoUpdate ParseInfoReply(std::span<const std::uint8_t> reply, std::chrono::nanoseconds best) {
    InfoUpdate u;
    // FF FF FF FF, the type byte and the protocol version are skipped unread.
    if (reply.size() < 6) {
        u.Failure = "the reply has " + std::to_string(reply.size()) + " bytes, fewer than 6";
        return u;
    }
    const std::string_view rest(reinterpret_cast<const char*>(reply.data()) + 6, reply.size() - 6);
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    while (pieces.size() < 4) {
        const auto zero = rest.find('\0', at);
        if (zero == std::string_view::npos) {
            break;
        }
        pieces.push_back(rest.substr(at, zero - at));
        at = zero + 1;
    }
    pieces.push_back(rest.substr(at));

    u.State = StatusClass(best);
    u.Name = std::string(pieces[0]);
    if (pieces.size() < 2) {
        u.Failure = "the reply has no map";
        return u;
    }
    u.Map = std::string(pieces[1]);
    if (pieces.size() < 5 || pieces[4].size() < 4) {
        u.Failure = "the reply has no player counts";
        return u;
    }
    const std::string_view extra = pieces[4];
    // Behind the two-byte application ID: players, then the player limit.
    const std::int32_t maxNum = static_cast<std::uint8_t>(extra[3]);
    u.CurNum = static_cast<std::uint8_t>(extra[2]);
    u.MaxNum = maxNum;

    // Some servers count free public slots in their keywords instead of
    // reporting players; the player count is what is left of the limit.
    constexpr std::string_view kOpenSlots = "NUMOPENPUBCONN:";
    const auto found = extra.find(kOpenSlots);
    if (found != std::string_view::npos) {
        const auto from = found + kOpenSlots.size();
        const auto comma = extra.find(',', from);
        if (comma == std::string_view::npos) {
            u.Failure = "\"NUMOPENPUBCONN:\" has no \",\" after it";
            return u;
        }
        u.CurNum = clampTo32(maxNum - readSlotCount(extra.substr(from, comma - from)));
    }
    u.Map = TranslateMap(*u.Map);
    return u;
}

namespace {

// A query's cause of failure is logged when it changes, never once per
// refresh: a server down all evening writes one line, not one every 30 s.
void noteFailure(ItemInfo& item, const std::string& address, const QueryEnd& end) {
    if (end.Outcome == QueryOutcome::GivenUp) {
        return;
    }
    bool changed = false;
    std::string before;
    item.UpdateStatus([&](ServerRecord&, StatusHistory& h) {
        if (h.LastFailure != end.Failure) {
            before = std::move(h.LastFailure);
            h.LastFailure = end.Failure;
            changed = true;
        }
    });
    if (!changed) {
        return;
    }
    if (!end.Failure.empty()) {
        WriteLog("status: " + address + ": " + end.Failure);
    } else if (!before.empty()) {
        WriteLog("status: " + address + ": answers again");
    }
}

RefreshTally refreshTargets(std::span<const InfoTarget> targets, const StatusOptions& options) {
    const auto began = options.RoundTripClock ? options.RoundTripClock()
                                              : std::chrono::steady_clock::now().time_since_epoch();
    std::vector<QueryOutcome> outcomes(targets.size(), QueryOutcome::GivenUp);
    RunInfoQueries(targets, options, [&](std::size_t i, const QueryEnd& end) {
        outcomes[i] = end.Outcome;
        noteFailure(*targets[i].Item, targets[i].Address, end);
    });
    RefreshTally tally;
    for (const QueryOutcome o : outcomes) {
        tally.Answered += o == QueryOutcome::Answered ? 1 : 0;
        tally.Unanswered += o == QueryOutcome::Unanswered ? 1 : 0;
        tally.NotSent += o == QueryOutcome::NotSent ? 1 : 0;
    }
    // A refresh that sent nothing tells nothing of any server: the PC has
    // no network. It counts for nobody, and the counts start again after it.
    const bool outage = !tally.ReachedNetwork() && tally.NotSent > 0;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const QueryOutcome o = outcomes[i];
        bool turned = false;
        int refreshes = 0;
        targets[i].Item->UpdateStatus([&](ServerRecord& r, StatusHistory& h) {
            if (options.RestartCounts || outage) {
                RestartUnansweredCount(h);
            }
            if (tally.ReachedNetwork() &&
                (o == QueryOutcome::Unanswered || o == QueryOutcome::NotSent)) {
                const bool before = r.NotAnswering;
                NoteUnanswered(r, h, began, options.AnswerLimit);
                turned = !before && r.NotAnswering;
                refreshes = h.UnansweredRefreshes;
            }
        });
        if (turned) {
            WriteLog("status: " + targets[i].Address + ": not answering after " +
                     std::to_string(refreshes) + " refreshes without an answer");
        }
    }
    return tally;
}

} // namespace

QueryOutcome queryServerInfo(WaitGroup& group, const std::string& address, ItemInfo& item,
                             const StatusOptions& options) {
    const InfoTarget target{address, &item};
    QueryOutcome outcome = QueryOutcome::GivenUp;
    const RefreshTally tally = refreshTargets(std::span(&target, 1), options);
    if (tally.Answered > 0) {
        outcome = QueryOutcome::Answered;
    } else if (tally.Unanswered > 0) {
        outcome = QueryOutcome::Unanswered;
    } else if (tally.NotSent > 0) {
        outcome = QueryOutcome::NotSent;
    }
    group.Done();
    return outcome;
}

namespace {

// Lists with a refresh under way. A refresh asked for meanwhile (the window
// asks on hover every 30 seconds; a long list of silent servers takes
// longer) waits for the running one instead of adding its own tasks and
// sockets: threads and sockets stay bounded by one run's MaxQueries.
struct RunningRefreshes {
    std::mutex Guard;
    std::condition_variable Ended;
    std::set<const ServerList*> Lists;
    std::map<const ServerList*, RefreshTally> Last;

    static RunningRefreshes& Get() {
        static RunningRefreshes* const runs = new RunningRefreshes;
        return *runs;
    }
};

RefreshTally refreshAll(const ServerList& list, const StatusOptions& options);

} // namespace

RefreshTally RefreshServerInfo(const ServerList& list, const StatusOptions& options) {
    auto& runs = RunningRefreshes::Get();
    {
        std::unique_lock lock(runs.Guard);
        if (!runs.Lists.insert(&list).second) {
            runs.Ended.wait(lock, [&] { return runs.Lists.count(&list) == 0; });
            return runs.Last[&list];
        }
    }
    const RefreshTally tally = refreshAll(list, options);
    std::lock_guard lock(runs.Guard);
    runs.Lists.erase(&list);
    runs.Last[&list] = tally;
    runs.Ended.notify_all();
    return tally;
}

namespace {

RefreshTally refreshAll(const ServerList& list, const StatusOptions& options) {
    std::vector<InfoTarget> targets;
    targets.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const ServerRecord r = list[i].Snapshot();
        targets.push_back({r.ReferralServer + ":" + std::to_string(r.SteamPortRemote), &list[i]});
    }
    return refreshTargets(targets, options);
}

} // namespace

RefreshTally RefreshSomeServers(std::span<ItemInfo* const> items, const StatusOptions& options) {
    std::vector<InfoTarget> targets;
    targets.reserve(items.size());
    for (ItemInfo* item : items) {
        const ServerRecord r = item->Snapshot();
        targets.push_back({r.ReferralServer + ":" + std::to_string(r.SteamPortRemote), item});
    }
    RefreshTally tally;
    RunInfoQueries(targets, options, [&](std::size_t i, const QueryEnd& end) {
        noteFailure(*targets[i].Item, targets[i].Address, end);
        tally.Answered += end.Outcome == QueryOutcome::Answered ? 1 : 0;
        tally.Unanswered += end.Outcome == QueryOutcome::Unanswered ? 1 : 0;
        tally.NotSent += end.Outcome == QueryOutcome::NotSent ? 1 : 0;
    });
    return tally;
}

} // namespace velkora
