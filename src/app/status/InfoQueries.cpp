// The queries of one refresh on one thread.
//
// Contents:
//   InfoQuery        one server: its name, attempts, challenge, parse, as a
//                    state machine
//   RunInfoQueries   the loop that starts queries, reads what has come, ends
//                    reads at their deadlines and waits for the next event

#include "app/status/InfoQueries.h"

#include "api/relay/RelayService.h"
#include "api/relay/UDPSocket.h"
#include "app/common/Utility.h"
#include "app/status/RoundTrip.h"
#include "app/tunnels/A2S.h"

#include <asio.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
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
// Receive errors taken on one attempt's socket before it is left to its
// deadline: a socket that reports an error at every read must not spin.
constexpr int kMaxReceiveErrors = 4;
// A read whose deadline has passed while a reply waits in its socket is
// looked at again this often, at most kMaxWaitingLooks times, before it is
// judged: the reply is read first.
constexpr auto kWaitingSlice = std::chrono::milliseconds(10);
constexpr int kMaxWaitingLooks = 50;
// How often a wait looks at the cancel flag.
constexpr auto kCancelSlice = std::chrono::milliseconds(100);
constexpr auto kLongestWait = std::chrono::seconds(1);

// What the system said, with its number: a message table Wine lacks still
// leaves the number.
std::string describe(const std::error_code& ec) {
    return ec.message() + " (" + ec.category().name() + " " + std::to_string(ec.value()) + ")";
}

// One server's exchange. Every attempt opens a socket of its own, sends a
// request and reads until the next datagram or its deadline; a challenge is
// answered on the same socket; at least two attempts, up to five while none
// got an answer.
class InfoQuery {
public:
    InfoQuery(asio::io_context& io, const InfoTarget& target, const StatusOptions& options)
        : mIo(io), mAddress(target.Address), mItem(*target.Item), mOptions(options) {}

    void Start() {
        guarded([this] { lookUp(); });
    }

    bool Ended() const { return mEnded; }
    const QueryEnd& End() const { return mEnd; }
    Clock::time_point Deadline() const {
        return mReadOpen || mResolving ? mDeadline : Clock::time_point::max();
    }

    // Ends the open read with nothing, or the wait for a name, when its
    // deadline has passed. A reply already in the socket is read first:
    // returns true while one waits there for its completion (under Wine the
    // completion of a receive can trail the datagram's arrival).
    bool CheckDeadline(Clock::time_point now) {
        if (mReadOpen && now >= mDeadline) {
            if (replyWaiting() && mWaitingLooks < kMaxWaitingLooks) {
                ++mWaitingLooks;
                return true;
            }
            guarded([this] { afterRead(0); });
        } else if (mResolving && now >= mDeadline) {
            end(QueryOutcome::NotSent, "the name lookup takes longer than " +
                                           std::to_string(mOptions.LookupTimeout.count()) + " ms");
        }
        return false;
    }

    // Given up: the record stays as it is.
    void Abandon() {
        if (!mEnded) {
            mEnd = {QueryOutcome::GivenUp, {}};
            close();
        }
    }

private:
    std::chrono::nanoseconds statusNow() const {
        return mOptions.RoundTripClock ? mOptions.RoundTripClock()
                                       : Clock::now().time_since_epoch();
    }

    bool replyWaiting() const {
        if (mSockets.empty()) {
            return false;
        }
        asio::error_code ec;
        const std::size_t bytes = mSockets.back()->available(ec);
        return !ec && bytes > 0;
    }

    std::error_code fault(QueryStep step) const {
        return mOptions.Fault ? mOptions.Fault(step, mAddress) : std::error_code();
    }

    template <class Step> void guarded(Step&& step) {
        try {
            step();
        } catch (...) {
            end(mSentAny ? QueryOutcome::Unanswered : QueryOutcome::NotSent,
                DescribeCurrentFailure());
        }
    }

    void end(QueryOutcome outcome, std::string failure) {
        mEnd = {outcome, std::move(failure)};
        close();
    }

    void close() {
        mEnded = true;
        mReadOpen = false;
        mResolving = false;
        if (mTicket) {
            mTicket->Forget();
        }
        closeSocket();
    }

    void closeSocket() {
        if (!mSockets.empty()) {
            asio::error_code ignored;
            mSockets.back()->close(ignored);
        }
    }

    // Numeric addresses, the usual case, need no lookup; a name waits for
    // its own lookup only, or takes its last good address at once.
    void lookUp() {
        const auto split = tessel::SplitHostPort(mAddress);
        if (split.Err) {
            end(QueryOutcome::NotSent, "the address cannot be used: " + split.Err.Message());
            return;
        }
        mPort = split.Value.Port;
        mHost = split.Value.Host;
        asio::error_code ec;
        const auto numeric = asio::ip::make_address(mHost, ec);
        if (!ec) {
            mTarget = udp::endpoint(numeric, mPort);
            attempt();
            return;
        }
        mLookups = mOptions.Lookups ? mOptions.Lookups : NameLookups::Process();
        const NameLookups::Known known = mLookups->Ask(
            mHost,
            [io = &mIo, this] { asio::post(*io, [this] { guarded([this] { looked(); }); }); },
            &mTicket);
        if (known.Address && useAddress(*known.Address)) {
            mTicket->Forget(); // the new lookup is for later refreshes
            attempt();
            return;
        }
        if (!known.Pending) {
            end(QueryOutcome::NotSent, "cannot resolve the name: " + known.Failure);
            return;
        }
        mResolving = true;
        mDeadline = Clock::now() + mOptions.LookupTimeout;
    }

    bool useAddress(const std::string& text) {
        asio::error_code ec;
        const auto address = asio::ip::make_address(text, ec);
        if (ec) {
            return false;
        }
        mTarget = udp::endpoint(address, mPort);
        return true;
    }

    void looked() {
        if (mEnded || !mResolving) {
            return;
        }
        mResolving = false;
        const NameLookups::Known known = mLookups->Peek(mHost);
        if (known.Address && useAddress(*known.Address)) {
            attempt();
            return;
        }
        end(QueryOutcome::NotSent, "cannot resolve the name: " + known.Failure);
    }

    void attempt() {
        closeSocket();
        mSockets.push_back(std::make_unique<udp::socket>(mIo));
        udp::socket& socket = *mSockets.back();
        std::error_code ec = fault(QueryStep::Open);
        if (!ec) {
            socket.open(mTarget.protocol(), ec);
        }
        if (!ec) {
            socket.connect(mTarget, ec);
        }
        if (ec) {
            // No route to the server from here, or out of sockets: nothing
            // leaves this PC for it.
            sendFailed("cannot open a socket to the server: " + describe(ec));
            return;
        }
        // A rejection of this attempt's request must not fail its read.
        tessel::DisableConnectionReset(socket);
        mReceiveErrors = 0;
        receive(mSockets.size() - 1);
        mRound = 0;
        send(kA2SInfoRequest);
    }

    void send(std::span<const std::uint8_t> request) {
        mStart = statusNow();
        std::error_code ec = fault(QueryStep::Send);
        if (!ec) {
            mSockets.back()->send(asio::buffer(request.data(), request.size()), 0, ec);
        }
        if (ec) {
            sendFailed("cannot send to the server: " + describe(ec));
            return;
        }
        mSentAny = true;
        mReadOpen = true;
        mWaitingLooks = 0;
        mDeadline = Clock::now() + mOptions.ReadTimeout;
    }

    // A send that failed on this side ends the query: with what an earlier
    // attempt got, if anything, else as one that never left this PC (or,
    // after requests that did, as unanswered).
    void sendFailed(std::string why) {
        mReadOpen = false;
        closeSocket();
        if (!mLastReply.empty()) {
            finish();
            return;
        }
        end(mSentAny ? QueryOutcome::Unanswered : QueryOutcome::NotSent, std::move(why));
    }

    // One receive is under way on the current attempt's socket; each
    // datagram ends the read that is open. A datagram on an earlier
    // attempt's socket is never read: that socket is closed.
    void receive(std::size_t socketIndex) {
        mSockets[socketIndex]->async_receive(
            asio::buffer(mBuffer),
            [this, socketIndex](const asio::error_code& received, std::size_t n) {
                if (mEnded || socketIndex + 1 != mSockets.size() ||
                    received == asio::error::operation_aborted) {
                    return;
                }
                std::error_code ec = received;
                if (!ec) {
                    ec = fault(QueryStep::Receive);
                }
                if (ec == std::errc::timed_out) {
                    // What a read with a time-out says: the read ended with nothing.
                    guarded([&] {
                        if (mReadOpen) {
                            afterRead(0);
                        }
                    });
                    if (!mEnded && socketIndex + 1 == mSockets.size()) {
                        receive(socketIndex);
                    }
                    return;
                }
                if (ec) {
                    // A rejection, a reset or a router's "unreachable" is
                    // the far side's word: it never fails this side, and the
                    // read stays open until its deadline.
                    mReceiveError = describe(ec);
                    if (++mReceiveErrors <= kMaxReceiveErrors) {
                        receive(socketIndex);
                    }
                    return;
                }
                guarded([&] {
                    if (mReadOpen) {
                        afterRead(n);
                    }
                });
                if (!mEnded && socketIndex + 1 == mSockets.size()) {
                    receive(socketIndex);
                }
            });
    }

    void afterRead(std::size_t received) {
        mReadOpen = false;
        const std::span<const std::uint8_t> reply(mBuffer.data(), received);
        // A server that wants a challenge is asked again with it, on the same
        // socket; the round trip that counts is the one that brought the answer.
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
        if (received > 0) {
            mLastReply.assign(reply.begin(), reply.end());
        }
        ++mAttempts;
        if (mAttempts < kMinAttempts || (received == 0 && mAttempts < kMaxAttempts)) {
            attempt();
            return;
        }
        finish();
    }

    void finish() {
        if (mLastReply.empty()) {
            end(QueryOutcome::Unanswered, mReceiveError.empty()
                                              ? "no reply"
                                              : "no reply; the far side said " + mReceiveError);
            return;
        }
        const InfoUpdate update = ParseInfoReply(mLastReply, mBest);
        const auto now = statusNow();
        mItem.UpdateStatus([&](ServerRecord& r, StatusHistory& h) {
            update.ApplyTo(r);
            NoteAnswered(r, h, mTimed ? std::optional(mBest) : std::nullopt, now);
        });
        // What could be read is shown; the rest is the log's.
        end(QueryOutcome::Answered, update.Failure.empty()
                                        ? std::string()
                                        : "a reply that cannot be read: " + update.Failure);
    }

    asio::io_context& mIo;
    std::string mAddress;
    ItemInfo& mItem;
    const StatusOptions& mOptions;
    std::string mHost;
    std::uint16_t mPort = 0;
    udp::endpoint mTarget;
    std::shared_ptr<NameLookups> mLookups;
    std::shared_ptr<NameLookups::Ticket> mTicket;
    // Every attempt's socket, the last one current; closed ones stay until
    // the query goes, since their last handlers still point at it.
    std::vector<std::unique_ptr<udp::socket>> mSockets;
    std::array<std::uint8_t, kReceiveBuffer> mBuffer{};
    std::vector<std::uint8_t> mChallenged;
    std::vector<std::uint8_t> mLastReply;
    std::string mReceiveError;
    int mReceiveErrors = 0;
    int mWaitingLooks = 0;
    int mAttempts = 0;
    int mRound = 0;
    std::chrono::nanoseconds mStart{};
    std::chrono::nanoseconds mBest = std::chrono::seconds(60);
    bool mTimed = false;
    bool mSentAny = false;
    bool mReadOpen = false;
    bool mResolving = false;
    Clock::time_point mDeadline{};
    bool mEnded = false;
    QueryEnd mEnd;
};

} // namespace

void RunInfoQueries(std::span<const InfoTarget> targets, const StatusOptions& options,
                    const std::function<void(std::size_t, const QueryEnd&)>& ended) {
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
        // A reply already waiting is read before any deadline is judged.
        io.restart();
        io.poll();
        const auto now = Clock::now();
        bool replyWaiting = false;
        for (auto& r : running) {
            replyWaiting = r.Query->CheckDeadline(now) || replyWaiting;
        }
        for (auto it = running.begin(); it != running.end();) {
            if (!it->Query->Ended()) {
                ++it;
                continue;
            }
            const std::size_t index = it->Index;
            const QueryEnd end = it->Query->End();
            done.push_back(std::move(it->Query));
            it = running.erase(it);
            ended(index, end);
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
        // Every running query has a read or a lookup open, so the deadline
        // is near; the bound only keeps the arithmetic away from
        // time_point::max().
        auto wait = std::min<Clock::duration>(deadline - Clock::now(), kLongestWait);
        if (options.Cancel) {
            wait = std::min<Clock::duration>(wait, kCancelSlice);
        }
        if (replyWaiting) {
            wait = kWaitingSlice; // its completion ends the wait sooner
        }
        io.restart();
        io.run_one_for(std::max<Clock::duration>(wait, Clock::duration::zero()));
    }
    io.restart();
    io.run();
}

} // namespace velkora
