// The queries of one refresh on one thread.
//
// Contents:
//   InfoQuery        one server: attempts, challenge, parse, as a state machine
//   RunInfoQueries   the loop that starts queries, ends reads at their
//                    deadlines and waits for the next datagram

#include "app/status/InfoQueries.h"

#include "api/relay/RelayService.h"
#include "api/relay/UDPSocket.h"
#include "app/common/Log.h"
#include "app/common/Utility.h"
#include "app/status/RoundTrip.h"
#include "app/tunnels/A2S.h"

#include <asio.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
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
// How often a wait looks at the cancel flag.
constexpr auto kCancelSlice = std::chrono::milliseconds(100);
constexpr auto kLongestWait = std::chrono::seconds(1);

// One server's exchange. Every attempt sends a request and opens a read that
// ends with the next datagram or at its deadline; a challenge is answered
// within the attempt; at least two attempts, up to five while none got an
// answer. A datagram that comes late ends the read open when it arrives, as
// a blocking read would have taken it.
class InfoQuery {
public:
    InfoQuery(asio::io_context& io, const InfoTarget& target, const StatusOptions& options)
        : mSocket(io), mAddress(target.Address), mItem(*target.Item), mOptions(options) {}

    void Start() {
        guarded([this] { open(); });
    }

    bool Ended() const { return mEnded; }
    std::exception_ptr Failure() const { return mFailure; }
    Clock::time_point Deadline() const { return mReadOpen ? mDeadline : Clock::time_point::max(); }

    // Ends the open read with nothing when its deadline has passed.
    void CheckDeadline(Clock::time_point now) {
        if (mReadOpen && now >= mDeadline) {
            guarded([this] { afterRead(0); });
        }
    }

    // Given up: the record stays as it is.
    void Abandon() {
        if (!mEnded) {
            close();
        }
    }

private:
    std::chrono::nanoseconds statusNow() const {
        return mOptions.RoundTripClock ? mOptions.RoundTripClock()
                                       : Clock::now().time_since_epoch();
    }

    template <class Step> void guarded(Step&& step) {
        try {
            step();
        } catch (...) {
            mFailure = std::current_exception();
            WriteLog("status: " + mAddress + ": " + DescribeCurrentFailure());
            close();
        }
    }

    void close() {
        mEnded = true;
        mReadOpen = false;
        asio::error_code ignored;
        mSocket.close(ignored);
    }

    void noteUnanswered() {
        if (mOptions.Cancel && mOptions.Cancel->load()) {
            return;
        }
        const auto now = statusNow();
        mItem.UpdateStatus([&](ServerRecord& r, StatusHistory& h) {
            NoteUnanswered(r, h, now, mOptions.AnswerLimit);
        });
    }

    void open() {
        const auto split = tessel::SplitHostPort(mAddress);
        if (split.Err) {
            unresolved(split.Err.Message());
            return;
        }
        asio::error_code ec;
        udp::resolver resolver(mSocket.get_executor());
        const auto results =
            resolver.resolve(split.Value.Host, std::to_string(split.Value.Port), ec);
        if (ec || results.empty()) {
            unresolved("cannot resolve \"" + mAddress + "\": " + ec.message());
            return;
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
        mSocket.open(target.protocol(), ec);
        if (!ec) {
            mSocket.connect(target, ec);
        }
        if (ec) {
            // Out of sockets, or the system refuses this address: the query
            // failed, and the row must not look as if the server said nothing.
            throw std::runtime_error("服务器状态查询失败：" + mAddress +
                                     "\n(cannot open a socket to \"" + mAddress +
                                     "\": " + ec.message() + ")");
        }
        // A rejected earlier datagram must not fail a later read.
        tessel::DisableConnectionReset(mSocket);
        receive();
        attempt();
    }

    // An address that names no server counts as no answer.
    void unresolved(const std::string& why) {
        WriteLog("status: " + mAddress + ": the address cannot be resolved: " + why);
        noteUnanswered();
        close();
    }

    void attempt() {
        mRound = 0;
        send(kA2SInfoRequest);
    }

    void send(std::span<const std::uint8_t> request) {
        mStart = statusNow();
        asio::error_code ignored;
        mSocket.send(asio::buffer(request.data(), request.size()), 0, ignored);
        mReadOpen = true;
        mDeadline = Clock::now() + mOptions.ReadTimeout;
    }

    // One receive is always under way while the query lives; each datagram
    // ends the read that is open.
    void receive() {
        mSocket.async_receive(
            asio::buffer(mBuffer), [this](const asio::error_code& ec, std::size_t n) {
                if (mEnded || ec == asio::error::operation_aborted) {
                    return;
                }
                // An ICMP rejection of an earlier datagram shows up here on a
                // connected socket; it says nothing about the answer still to come.
                if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) {
                    receive();
                    return;
                }
                guarded([&] {
                    if (mReadOpen) {
                        afterRead(ec ? 0 : n);
                    }
                });
                if (!mEnded) {
                    receive();
                }
            });
    }

    void afterRead(std::size_t received) {
        mReadOpen = false;
        const std::span<const std::uint8_t> reply(mBuffer.data(), received);
        // A server that wants a challenge is asked again with it; the round
        // trip that counts is the one that brought the answer.
        if (mRound < kMaxChallengeRounds && IsA2SChallenge(reply)) {
            ++mRound;
            mChallenged.assign(kA2SInfoRequest.begin(), kA2SInfoRequest.end());
            mChallenged.insert(mChallenged.end(), reply.begin() + 5, reply.begin() + 9);
            send(mChallenged);
            return;
        }
        if (received >= kTimedReplyMinimum) {
            mBest = std::min<std::chrono::nanoseconds>(mBest, statusNow() - mStart);
            mTimed = true;
        }
        ++mAttempts;
        if (mAttempts < kMinAttempts || (received == 0 && mAttempts < kMaxAttempts)) {
            attempt();
            return;
        }
        finish(reply);
    }

    void finish(std::span<const std::uint8_t> reply) {
        close();
        if (reply.empty()) {
            WriteLog("status: " + mAddress + ": no reply");
            noteUnanswered();
            return;
        }
        const InfoUpdate update = ParseInfoReply(reply, mBest);
        const auto now = statusNow();
        mItem.UpdateStatus([&](ServerRecord& r, StatusHistory& h) {
            update.ApplyTo(r);
            NoteAnswered(r, h, mTimed ? std::optional(mBest) : std::nullopt, now);
        });
        if (!update.Failure.empty()) {
            throw std::runtime_error("服务器状态查询失败：" + mAddress + "\n(" + update.Failure +
                                     ")");
        }
    }

    udp::socket mSocket;
    std::string mAddress;
    ItemInfo& mItem;
    const StatusOptions& mOptions;
    std::array<std::uint8_t, kReceiveBuffer> mBuffer{};
    std::vector<std::uint8_t> mChallenged;
    int mAttempts = 0;
    int mRound = 0;
    std::chrono::nanoseconds mStart{};
    std::chrono::nanoseconds mBest = std::chrono::seconds(60);
    bool mTimed = false;
    bool mReadOpen = false;
    Clock::time_point mDeadline{};
    bool mEnded = false;
    std::exception_ptr mFailure;
};

} // namespace

void RunInfoQueries(std::span<const InfoTarget> targets, const StatusOptions& options,
                    const std::function<void(std::size_t, std::exception_ptr)>& ended) {
    const auto cancelled = [&] {
        return options.Cancel && options.Cancel->load();
    };
    const std::size_t most = static_cast<std::size_t>(std::max(1, options.MaxQueries));
    asio::io_context io(1);
    struct Running {
        std::size_t Index;
        std::unique_ptr<InfoQuery> Query;
    };
    std::vector<Running> running;
    // Ended queries stay until the io_context has run their closed sockets'
    // last handlers, which still point at them.
    std::vector<std::unique_ptr<InfoQuery>> done;
    std::size_t next = 0;
    for (;;) {
        if (cancelled()) {
            for (auto& r : running) {
                r.Query->Abandon();
            }
        }
        const auto now = Clock::now();
        for (auto& r : running) {
            r.Query->CheckDeadline(now);
        }
        for (auto it = running.begin(); it != running.end();) {
            if (!it->Query->Ended()) {
                ++it;
                continue;
            }
            const std::size_t index = it->Index;
            const std::exception_ptr failure = it->Query->Failure();
            done.push_back(std::move(it->Query));
            it = running.erase(it);
            ended(index, failure);
        }
        bool started = false;
        while (!cancelled() && next < targets.size() && running.size() < most) {
            running.push_back({next, std::make_unique<InfoQuery>(io, targets[next], options)});
            ++next;
            running.back().Query->Start();
            started = true;
        }
        if (running.empty() && (next >= targets.size() || cancelled())) {
            break;
        }
        if (started) {
            continue; // one that ended at once is counted before any wait
        }
        Clock::time_point deadline = Clock::time_point::max();
        for (const auto& r : running) {
            deadline = std::min(deadline, r.Query->Deadline());
        }
        // Every running query has a read open, so the deadline is near; the
        // bound only keeps the arithmetic away from time_point::max().
        auto wait = std::min<Clock::duration>(deadline - Clock::now(), kLongestWait);
        if (options.Cancel) {
            wait = std::min<Clock::duration>(wait, kCancelSlice);
        }
        io.restart();
        io.run_one_for(std::max<Clock::duration>(wait, Clock::duration::zero()));
    }
    io.restart();
    io.run();
}

} // namespace velkora
