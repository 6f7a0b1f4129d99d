// Server status refresh.
//
// Contents:
//   QuerySocket              a connected UDP socket whose reads end at a deadline
//   WaitGroup                counting the status tasks of one refresh
//   StatusClass, TranslateMap, ParseInfoReply   the query's pure parts
//   queryServerInfo          one server: attempts, challenge, parse, report
//   RefreshServerInfo        every server at once

#include "app/status/ServerStatus.h"

#include "api/Thread.h"
#include "api/relay/RelayService.h"
#include "api/relay/UDPSocket.h"
#include "app/common/Decimal.h"
#include "app/common/Log.h"
#include "app/common/Utility.h"
#include "app/status/RoundTrip.h"
#include "app/tunnels/A2S.h"

#include <asio.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <limits>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace velkora {
namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::udp;

constexpr std::size_t kReceiveBuffer = 1024;
constexpr int kMinAttempts = 2;
constexpr int kMaxAttempts = 5;
// Replies shorter than this are parsed but their round trip does not count.
constexpr std::size_t kTimedReplyMinimum = 16;
// A server asking for a challenge more often than this within one attempt is
// not playing along; its last answer is taken as it is.
constexpr int kMaxChallengeRounds = 2;
constexpr auto kCancelSlice = std::chrono::milliseconds(100);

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

// One connected UDP socket with reads that give up at a deadline.
class QuerySocket {
public:
    tessel::Error Open(const std::string& address) {
        const auto split = tessel::SplitHostPort(address);
        if (split.Err) {
            return split.Err;
        }
        asio::error_code ec;
        udp::resolver resolver(mIO);
        const auto results =
            resolver.resolve(split.Value.Host, std::to_string(split.Value.Port), ec);
        if (ec || results.empty()) {
            return tessel::Error::New("cannot resolve \"" + address + "\": " + ec.message(), ec);
        }
        // The relays prefer IPv4 too: a host with both kinds of address is
        // asked where its game traffic goes.
        udp::endpoint target = results.begin()->endpoint();
        for (const auto& r : results) {
            if (r.endpoint().address().is_v4()) {
                target = r.endpoint();
                break;
            }
        }
        mResolved = true;
        mSocket.open(target.protocol(), ec);
        if (!ec) {
            mSocket.connect(target, ec);
        }
        if (ec) {
            return tessel::Error::New(
                "cannot open a socket to \"" + address + "\": " + ec.message(), ec);
        }
        // A rejected earlier datagram must not fail a later read.
        tessel::DisableConnectionReset(mSocket);
        return {};
    }

    // Whether the address was resolved: a failure after that is the
    // machine's, not the server's.
    bool Resolved() const { return mResolved; }

    void Send(std::span<const std::uint8_t> data) {
        asio::error_code ec;
        mSocket.send(asio::buffer(data.data(), data.size()), 0, ec);
    }

    // The length of the datagram read before `deadline`, or 0.
    std::size_t Receive(std::span<std::uint8_t> buffer, Clock::time_point deadline,
                        const std::atomic<bool>* cancel) {
        for (;;) {
            if (cancel && cancel->load()) {
                return 0;
            }
            const auto now = Clock::now();
            if (now >= deadline) {
                return 0;
            }
            // Without a cancel flag to watch the whole wait is one slice.
            const auto slice =
                cancel ? std::min<Clock::duration>(deadline - now, kCancelSlice) : deadline - now;
            std::optional<asio::error_code> result;
            std::size_t length = 0;
            mSocket.async_receive(asio::buffer(buffer.data(), buffer.size()),
                                  [&](const asio::error_code& ec, std::size_t n) {
                                      result = ec;
                                      length = n;
                                  });
            mIO.restart();
            mIO.run_for(slice);
            if (!result) {
                mSocket.cancel();
                mIO.restart();
                mIO.run();
                if (!result || *result == asio::error::operation_aborted) {
                    continue;
                }
            }
            // An ICMP rejection of an earlier datagram shows up here on a
            // connected socket; it says nothing about the answer still to come.
            if (*result == asio::error::connection_refused ||
                *result == asio::error::connection_reset) {
                continue;
            }
            return *result ? 0 : length;
        }
    }

private:
    asio::io_context mIO{1};
    udp::socket mSocket{mIO};
    bool mResolved = false;
};

// Shows the failures of status queries one after another on a task of its
// own, so that a refresh ends when its queries end rather than when the user
// has closed every error box. Never destroyed: boxes may still be open at exit.
class Reporter {
public:
    static Reporter& Get() {
        static Reporter* const reporter = new Reporter;
        return *reporter;
    }

    void Post(std::exception_ptr failure) {
        std::unique_lock lock(mGuard);
        mQueue.push_back(std::move(failure));
        if (mRunning) {
            return;
        }
        mRunning = true;
        try {
            tessel::StartThread([this] { Run(); }).detach();
        } catch (const std::system_error&) {
            // No task to be had: the queue is shown on this one.
            lock.unlock();
            Run();
        }
    }

    void Flush() {
        std::unique_lock lock(mGuard);
        mIdle.wait(lock, [this] { return mQueue.empty() && !mRunning; });
    }

private:
    static void show(const std::exception_ptr& failure) {
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            CheckPanic();
        }
    }

    void Run() {
        std::unique_lock lock(mGuard);
        while (!mQueue.empty()) {
            const std::exception_ptr failure = std::move(mQueue.front());
            mQueue.pop_front();
            lock.unlock();
            show(failure);
            lock.lock();
        }
        mRunning = false;
        mIdle.notify_all();
    }

    std::mutex mGuard;
    std::condition_variable mIdle;
    std::deque<std::exception_ptr> mQueue;
    bool mRunning = false;
};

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

void queryServerInfo(WaitGroup& group, const std::string& address, ItemInfo& item,
                     const StatusOptions& options) {
    std::exception_ptr failure;
    auto statusNow = [&]() -> std::chrono::nanoseconds {
        return options.RoundTripClock ? options.RoundTripClock() : Clock::now().time_since_epoch();
    };
    auto cancelled = [&] {
        return options.Cancel && options.Cancel->load();
    };
    auto noteUnanswered = [&] {
        const auto now = statusNow();
        item.UpdateStatus([&](ServerRecord& r, StatusHistory& h) {
            NoteUnanswered(r, h, now, options.AnswerLimit);
        });
    };
    try {
        QuerySocket socket;
        const tessel::Error opened = socket.Open(address);
        if (opened && !socket.Resolved()) {
            WriteLog("status: " + address +
                     ": the address cannot be resolved: " + opened.Message());
            if (!cancelled()) {
                noteUnanswered();
            }
        }
        if (opened && socket.Resolved()) {
            // Out of sockets, or the system refuses this address: the query
            // failed, and the row must not look as if the server said nothing.
            throw std::runtime_error("服务器状态查询失败：" + address + "\n(" + opened.Message() +
                                     ")");
        }
        if (!opened) {
            std::array<std::uint8_t, kReceiveBuffer> buffer{};
            std::vector<std::uint8_t> challenged(kA2SInfoRequest.begin(), kA2SInfoRequest.end());
            auto best = std::chrono::nanoseconds(std::chrono::seconds(60));
            std::size_t received = 0;
            bool timed = false;
            for (int attempt = 0;
                 attempt < kMinAttempts || (received == 0 && attempt < kMaxAttempts); ++attempt) {
                if (cancelled()) {
                    received = 0;
                    break;
                }
                auto start = statusNow();
                socket.Send(kA2SInfoRequest);
                received =
                    socket.Receive(buffer, Clock::now() + options.ReadTimeout, options.Cancel);
                // A server that wants a challenge is asked again with it; the
                // round trip that counts is the one that brought the answer.
                for (int round = 0; round < kMaxChallengeRounds &&
                                    IsA2SChallenge(std::span(buffer.data(), received));
                     ++round) {
                    challenged.resize(kA2SInfoRequest.size());
                    challenged.insert(challenged.end(), buffer.begin() + 5, buffer.begin() + 9);
                    start = statusNow();
                    socket.Send(challenged);
                    received =
                        socket.Receive(buffer, Clock::now() + options.ReadTimeout, options.Cancel);
                }
                if (received >= kTimedReplyMinimum) {
                    best = std::min<std::chrono::nanoseconds>(best, statusNow() - start);
                    timed = true;
                }
            }

            if (received == 0 && !cancelled()) {
                WriteLog("status: " + address + ": no reply");
                noteUnanswered();
            }
            if (received > 0 && !cancelled()) {
                const InfoUpdate update = ParseInfoReply(std::span(buffer.data(), received), best);
                const auto now = statusNow();
                item.UpdateStatus([&](ServerRecord& r, StatusHistory& h) {
                    update.ApplyTo(r);
                    NoteAnswered(r, h, timed ? std::optional(best) : std::nullopt, now);
                });
                if (!update.Failure.empty()) {
                    throw std::runtime_error("服务器状态查询失败：" + address + "\n(" +
                                             update.Failure + ")");
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
        WriteLog("status: " + address + ": " + DescribeCurrentFailure());
    }
    // The socket is closed by now.
    group.Done();
    if (failure) {
        Reporter::Get().Post(std::move(failure));
    }
}

void FlushStatusReports() {
    Reporter::Get().Flush();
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

    static RunningRefreshes& Get() {
        static RunningRefreshes* const runs = new RunningRefreshes;
        return *runs;
    }
};

void refreshAll(const ServerList& list, const StatusOptions& options);

} // namespace

void RefreshServerInfo(const ServerList& list, const StatusOptions& options) {
    auto& runs = RunningRefreshes::Get();
    {
        std::unique_lock lock(runs.Guard);
        if (!runs.Lists.insert(&list).second) {
            runs.Ended.wait(lock, [&] { return runs.Lists.count(&list) == 0; });
            return;
        }
    }
    refreshAll(list, options);
    std::lock_guard lock(runs.Guard);
    runs.Lists.erase(&list);
    runs.Ended.notify_all();
}

namespace {

void refreshAll(const ServerList& list, const StatusOptions& options) {
    WaitGroup group;
    group.Add(static_cast<int>(list.size()));
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < list.size();) {
            ItemInfo& item = list[i];
            const ServerRecord r = item.Snapshot();
            queryServerInfo(group, r.ReferralServer + ":" + std::to_string(r.SteamPortRemote), item,
                            options);
        }
    };
    const std::size_t wanted = std::min<std::size_t>(list.size(), std::max(1, options.MaxQueries));
    std::vector<std::thread> tasks;
    tasks.reserve(wanted);
    for (std::size_t i = 0; i < wanted; ++i) {
        try {
            tasks.push_back(tessel::StartThread(work));
        } catch (const std::system_error&) {
            break; // fewer tasks share the work
        }
    }
    if (tasks.empty()) {
        work(); // no task to be had: the caller's asks them all
    }
    for (auto& t : tasks) {
        t.join();
    }
    group.Wait();
}

} // namespace

} // namespace velkora
