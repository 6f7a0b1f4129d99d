// The player list. Sections:
//   readers    A2S_PLAYER, the counts of A2S_INFO, split replies, names
//   fetch      one A2S_INFO and A2S_PLAYER exchange on the calling thread
//   shown      what the window shows between fetches, and its texts
//   watch      the fetches while the window is open

#include "app/status/PlayerList.h"

#include "api/Thread.h"
#include "api/UTF8.h"
#include "api/relay/RelayService.h"
#include "api/relay/UDPSocket.h"
#include "app/common/LabelText.h"
#include "app/common/Log.h"
#include "app/common/Utility.h"
#include "app/tunnels/A2S.h"

#include <asio.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace velkora {

// ---- readers ----

namespace {

// Reads forward through a datagram; every read says whether it fit.
class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> data) : mData(data) {}

    bool Skip(std::size_t n) {
        if (mData.size() - mAt < n) {
            return false;
        }
        mAt += n;
        return true;
    }
    bool Byte(std::uint8_t& out) {
        if (mAt >= mData.size()) {
            return false;
        }
        out = mData[mAt++];
        return true;
    }
    bool Word32(std::uint32_t& out) {
        if (mData.size() - mAt < 4) {
            return false;
        }
        out = std::uint32_t{mData[mAt]} | (std::uint32_t{mData[mAt + 1]} << 8) |
              (std::uint32_t{mData[mAt + 2]} << 16) | (std::uint32_t{mData[mAt + 3]} << 24);
        mAt += 4;
        return true;
    }
    // The bytes up to the next NUL, which is passed; false when none ends them.
    bool CString(std::string_view& out) {
        const auto* begin = mData.data() + mAt;
        const auto* end = mData.data() + mData.size();
        const auto* nul = std::find(begin, end, std::uint8_t{0});
        if (nul == end) {
            return false;
        }
        out = std::string_view(reinterpret_cast<const char*>(begin),
                               static_cast<std::size_t>(nul - begin));
        mAt += static_cast<std::size_t>(nul - begin) + 1;
        return true;
    }
    bool AtEnd() const { return mAt >= mData.size(); }

private:
    std::span<const std::uint8_t> mData;
    std::size_t mAt = 0;
};

// Characters that would steer the text rather than be part of it: C0 and C1
// controls, and the bidirectional overrides and isolates, which turn the
// rest of a label around.
bool steersText(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

double sanePlayerSeconds(float value) {
    // A float of seconds: NaN, infinities and negatives are no time; a
    // century is more than any server has run.
    constexpr double kLongest = 100.0 * 365 * 24 * 3600;
    if (!std::isfinite(value) || value <= 0.0f) {
        return 0.0;
    }
    return std::min<double>(value, kLongest);
}

} // namespace

std::string LenientName(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::size_t at = 0;
    while (at < raw.size()) {
        const tessel::UTF8Char c = tessel::DecodeUTF8(raw.substr(at));
        at += c.Length;
        if (!c.Valid || steersText(c.Value)) {
            out += kReplacementCharacter;
        } else {
            tessel::AppendUTF8(out, c.Value);
        }
    }
    return out;
}

std::optional<A2SPlayerReply> ReadA2SPlayerReply(std::span<const std::uint8_t> data) {
    if (!IsA2S(data, kA2SPlayerReplyType)) {
        return std::nullopt;
    }
    ByteReader in(data);
    in.Skip(5);
    A2SPlayerReply reply;
    if (!in.Byte(reply.DeclaredCount)) {
        // The header alone: a list without even its count.
        reply.Cut = true;
        return reply;
    }
    while (!in.AtEnd()) {
        if (reply.Players.size() >= kMaxPlayerEntries) {
            reply.Cut = true;
            break;
        }
        std::uint8_t index = 0;
        std::string_view name;
        std::uint32_t score = 0;
        std::uint32_t seconds = 0;
        if (!in.Byte(index) || !in.CString(name) || !in.Word32(score) || !in.Word32(seconds)) {
            reply.Cut = true;
            break;
        }
        float duration = 0;
        static_assert(sizeof duration == sizeof seconds);
        std::memcpy(&duration, &seconds, sizeof duration);
        reply.Players.push_back(
            {LenientName(name), static_cast<std::int32_t>(score), sanePlayerSeconds(duration)});
    }
    return reply;
}

std::optional<A2SInfoCounts> ReadA2SInfoCounts(std::span<const std::uint8_t> data) {
    if (!IsA2S(data, kA2SInfoReplyType)) {
        return std::nullopt;
    }
    ByteReader in(data);
    in.Skip(6); // header and protocol version
    std::string_view text;
    for (int i = 0; i < 4; ++i) { // name, map, folder, game
        if (!in.CString(text)) {
            return std::nullopt;
        }
    }
    std::uint8_t players = 0;
    std::uint8_t most = 0;
    std::uint8_t bots = 0;
    if (!in.Skip(2) || !in.Byte(players) || !in.Byte(most) || !in.Byte(bots)) {
        return std::nullopt;
    }
    return A2SInfoCounts{players, most, bots};
}

std::optional<std::vector<std::uint8_t>>
A2SSplitJoiner::Add(std::span<const std::uint8_t> datagram) {
    const bool split = datagram.size() >= 4 && datagram[0] == 0xFE && datagram[1] == 0xFF &&
                       datagram[2] == 0xFF && datagram[3] == 0xFF;
    if (!split) {
        return std::vector<std::uint8_t>(datagram.begin(), datagram.end());
    }
    ByteReader in(datagram);
    in.Skip(4);
    std::uint32_t id = 0;
    std::uint8_t total = 0;
    std::uint8_t number = 0;
    std::uint8_t size[2] = {};
    if (!in.Word32(id) || !in.Byte(total) || !in.Byte(number) || !in.Byte(size[0]) ||
        !in.Byte(size[1])) {
        return std::nullopt;
    }
    // Compressed replies come only from engines far older than the game's.
    if ((id & 0x80000000u) != 0 || total == 0 || total > kMaxParts || number >= total) {
        return std::nullopt;
    }
    if (id != mID || total != mTotal || mParts.empty()) {
        mID = id;
        mTotal = total;
        mParts.assign(total, {});
        mReceived = 0;
    }
    auto& part = mParts[number];
    if (part.empty()) {
        ++mReceived;
    }
    constexpr std::size_t kHeader = 12;
    part.assign(datagram.begin() + kHeader, datagram.end());
    if (part.empty()) {
        // An empty part counts as missing: it cannot be told from none.
        --mReceived;
        return std::nullopt;
    }
    if (mReceived < mTotal) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> whole;
    for (const auto& p : mParts) {
        whole.insert(whole.end(), p.begin(), p.end());
    }
    mParts.clear();
    mReceived = 0;
    return whole;
}

// ---- fetch ----

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::udp;

constexpr auto kCancelSlice = std::chrono::milliseconds(100);
constexpr std::array<std::uint8_t, 9> kA2SPlayerRequest = {
    0xFF, 0xFF, 0xFF, 0xFF, kA2SPlayerRequestType, 0xFF, 0xFF, 0xFF, 0xFF};

// Where a challenge goes in a request: after it (A2S_INFO), or in place of
// its last four bytes (A2S_PLAYER, which asks with FF FF FF FF at first).
enum class ChallengeStyle : std::uint8_t { Append, Replace };

class Exchange {
public:
    Exchange(asio::io_context& io, const PlayerFetchOptions& options)
        : mIO(io), mSocket(io), mOptions(options) {}
    ~Exchange() {
        asio::error_code ignored;
        mSocket.close(ignored);
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // False when nothing can be sent there.
    bool Open(const std::string& address) {
        const auto split = tessel::SplitHostPort(address);
        if (split.Err) {
            WriteLog("players: " + WithoutNul(address) + ": " + split.Err.Message());
            return false;
        }
        asio::error_code ec;
        udp::resolver resolver(mIO);
        const auto results =
            resolver.resolve(split.Value.Host, std::to_string(split.Value.Port), ec);
        if (ec || results.empty()) {
            WriteLog("players: cannot resolve \"" + WithoutNul(address) + "\": " + ec.message());
            return false;
        }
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
            WriteLog("players: cannot open a socket to \"" + WithoutNul(address) +
                     "\": " + ec.message());
            return false;
        }
        tessel::DisableConnectionReset(mSocket);
        return true;
    }

    bool SendFailed() const { return mSendFailed; }

    // The reply of `type` to `request`, answering a challenge once per try;
    // empty when no try got one, or a send failed, or the fetch was cancelled.
    std::optional<std::vector<std::uint8_t>> Ask(std::span<const std::uint8_t> request,
                                                 std::uint8_t type, ChallengeStyle style) {
        for (int attempt = 0; attempt < std::max(1, mOptions.Tries); ++attempt) {
            std::vector<std::uint8_t> asked(request.begin(), request.end());
            bool challenged = false;
            for (;;) {
                if (cancelled() || !send(asked)) {
                    return std::nullopt;
                }
                auto reply = receive(type, Clock::now() + mOptions.ReadTimeout);
                if (!reply) {
                    break; // the next try
                }
                if (!IsA2SChallenge(*reply)) {
                    return reply;
                }
                // A second challenge: the server is not playing along.
                if (challenged) {
                    break;
                }
                challenged = true;
                if (style == ChallengeStyle::Replace) {
                    asked.resize(asked.size() - 4);
                }
                asked.insert(asked.end(), reply->begin() + 5, reply->begin() + 9);
            }
        }
        return std::nullopt;
    }

private:
    bool cancelled() const { return mOptions.Cancel != nullptr && mOptions.Cancel->load(); }

    bool send(std::span<const std::uint8_t> request) {
        asio::error_code ec;
        mSocket.send(asio::buffer(request.data(), request.size()), 0, ec);
        // A refusal of an earlier datagram (the server's port closed) may be
        // reported by this send instead of sending it: once more.
        if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) {
            mSocket.send(asio::buffer(request.data(), request.size()), 0, ec);
            if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) {
                return true; // reached the server's host; it said no
            }
        }
        if (ec) {
            mSendFailed = true;
            WriteLog("players: the query could not be sent: " + ec.message());
            return false;
        }
        return true;
    }

    // The next datagram (joined, if split) of `type` or a challenge, until
    // `deadline`; others are passed over (a late answer to an earlier request).
    std::optional<std::vector<std::uint8_t>> receive(std::uint8_t type,
                                                     Clock::time_point deadline) {
        for (;;) {
            const auto datagram = receiveOne(deadline);
            if (!datagram) {
                return std::nullopt;
            }
            auto joined = mJoiner.Add(*datagram);
            if (joined && (IsA2S(*joined, type) || IsA2SChallenge(*joined))) {
                return joined;
            }
        }
    }

    std::optional<std::vector<std::uint8_t>> receiveOne(Clock::time_point deadline) {
        for (;;) {
            bool pending = true;
            asio::error_code error;
            std::size_t received = 0;
            mSocket.async_receive(asio::buffer(mBuffer),
                                  [&](const asio::error_code& ec, std::size_t n) {
                                      pending = false;
                                      error = ec;
                                      received = n;
                                  });
            while (pending) {
                const auto now = Clock::now();
                if (now >= deadline || cancelled()) {
                    asio::error_code ignored;
                    mSocket.cancel(ignored);
                    mIO.restart();
                    // The handler refers to this frame: it must have run.
                    while (pending) {
                        mIO.run_one();
                    }
                    return std::nullopt;
                }
                mIO.restart();
                mIO.run_one_for(std::min<Clock::duration>(deadline - now, kCancelSlice));
            }
            if (error == asio::error::connection_refused ||
                error == asio::error::connection_reset) {
                continue; // an earlier datagram refused; the answer may still come
            }
            if (error) {
                return std::nullopt;
            }
            return std::vector<std::uint8_t>(
                mBuffer.begin(), mBuffer.begin() + static_cast<std::ptrdiff_t>(received));
        }
    }

    asio::io_context& mIO;
    udp::socket mSocket;
    const PlayerFetchOptions& mOptions;
    std::array<std::uint8_t, 65536> mBuffer{};
    A2SSplitJoiner mJoiner;
    bool mSendFailed = false;
};

} // namespace

PlayerFetch FetchPlayers(const std::string& address, const PlayerFetchOptions& options) {
    PlayerFetch fetch;
    asio::io_context io(1);
    Exchange exchange(io, options);
    if (!exchange.Open(address)) {
        fetch.Outcome = PlayerFetchOutcome::NoNetwork;
        return fetch;
    }
    const auto info = exchange.Ask(kA2SInfoRequest, kA2SInfoReplyType, ChallengeStyle::Append);
    if (exchange.SendFailed()) {
        fetch.Outcome = PlayerFetchOutcome::NoNetwork;
        return fetch;
    }
    if (!info) {
        fetch.Outcome = PlayerFetchOutcome::NoAnswer;
        return fetch;
    }
    fetch.Info = ReadA2SInfoCounts(*info);
    const auto players =
        exchange.Ask(kA2SPlayerRequest, kA2SPlayerReplyType, ChallengeStyle::Replace);
    if (exchange.SendFailed()) {
        fetch.Outcome = PlayerFetchOutcome::NoNetwork;
        return fetch;
    }
    const auto reply = players ? ReadA2SPlayerReply(*players) : std::nullopt;
    if (!reply) {
        // It answers A2S_INFO, so it is there: its players are its own.
        fetch.Outcome = PlayerFetchOutcome::Hidden;
        return fetch;
    }
    fetch.Players = reply->Players;
    const bool countSaysOtherwise = fetch.Info && fetch.Info->Players > fetch.Info->Bots;
    fetch.Outcome = fetch.Players.empty() && countSaysOtherwise ? PlayerFetchOutcome::Hidden
                                                                : PlayerFetchOutcome::Listed;
    return fetch;
}

// ---- shown ----

double ShownPlayer::SecondsAt(std::chrono::steady_clock::time_point now) const {
    const double since = std::chrono::duration<double>(now - Since).count();
    return Seconds + std::max(0.0, since);
}

void ApplyPlayerFetch(PlayerListState& state, const PlayerFetch& fetch,
                      std::chrono::steady_clock::time_point now) {
    state.Bots = fetch.Info ? fetch.Info->Bots : 0;
    switch (fetch.Outcome) {
    case PlayerFetchOutcome::Listed:
        break;
    case PlayerFetchOutcome::Hidden:
        state.What = PlayerListState::Shown::Hidden;
        state.Players.clear();
        state.Connecting = 0;
        return;
    case PlayerFetchOutcome::NoAnswer:
        state.What = PlayerListState::Shown::NoAnswer;
        state.Players.clear();
        state.Connecting = 0;
        return;
    case PlayerFetchOutcome::NoNetwork:
        state.What = PlayerListState::Shown::NoNetwork;
        state.Players.clear();
        state.Connecting = 0;
        return;
    }
    // A player of the last list keeps counting from what was shown, when the
    // server's own figure is lower (a reply cached somewhere on its way, or
    // rounding): the time shown never goes back. Names match in order, so
    // two players of one name each keep their own.
    std::vector<ShownPlayer> previous = std::move(state.Players);
    std::vector<bool> matched(previous.size(), false);
    state.Players.clear();
    state.Connecting = 0;
    for (const A2SPlayerEntry& entry : fetch.Players) {
        if (entry.Name.empty()) {
            ++state.Connecting;
            continue;
        }
        double seconds = entry.Seconds;
        for (std::size_t i = 0; i < previous.size(); ++i) {
            if (!matched[i] && previous[i].Name == entry.Name) {
                matched[i] = true;
                seconds = std::max(seconds, previous[i].SecondsAt(now));
                break;
            }
        }
        // Whole seconds, all counted from this fetch: every time shown ticks
        // at the same instant, so the window changes once a second, not once
        // per player.
        state.Players.push_back({entry.Name, entry.Score, std::floor(seconds), now});
    }
    state.What = PlayerListState::Shown::Players;
}

std::string FormatPlayerTime(double seconds) {
    // Below zero or NaN: none; the cap keeps the cast defined.
    const double clamped = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 3.6e9) : 0.0;
    const auto whole = static_cast<long long>(clamped);
    const long long hours = whole / 3600;
    const long long minutes = whole / 60 % 60;
    const long long rest = whole % 60;
    if (hours == 0) {
        return FormatPrintf("%lld:%02lld", minutes, rest);
    }
    return FormatPrintf("%lld:%02lld:%02lld", hours, minutes, rest);
}

std::string PlayerListHeading(const PlayerListState& state) {
    std::string heading;
    switch (state.What) {
    case PlayerListState::Shown::Waiting:
        return "正在获取玩家列表…";
    case PlayerListState::Shown::Players:
        heading = FormatPrintf("在线玩家 %d 名",
                               static_cast<int>(state.Players.size()) + state.Connecting);
        break;
    default:
        heading = "在线玩家";
        break;
    }
    if (state.Bots > 0) {
        heading += FormatPrintf("（另有 %d 个机器人）", state.Bots);
    }
    return heading;
}

std::string PlayerListNotice(const PlayerListState& state) {
    switch (state.What) {
    case PlayerListState::Shown::Waiting:
        return "";
    case PlayerListState::Shown::Hidden:
        return "该服务器不公开玩家列表";
    case PlayerListState::Shown::NoAnswer:
        return "服务器未应答";
    case PlayerListState::Shown::NoNetwork:
        return "网络不可用";
    case PlayerListState::Shown::Players:
        if (state.Connecting > 0) {
            return FormatPrintf("%d 名玩家正在连接", state.Connecting);
        }
        return state.Players.empty() ? "服务器上没有玩家" : "";
    }
    return "";
}

// ---- watch ----

std::unique_ptr<PlayerListWatch>
PlayerListWatch::Start(std::string address, Settings settings,
                       std::function<void(const PlayerFetch&)> done) {
    std::unique_ptr<PlayerListWatch> watch(new PlayerListWatch());
    watch->mAddress = std::move(address);
    watch->mSettings = std::move(settings);
    watch->mDone = std::move(done);
    PlayerListWatch* raw = watch.get();
    watch->mThread = tessel::StartThread([raw] { raw->run(); });
    return watch;
}

PlayerListWatch::~PlayerListWatch() {
    Stop();
}

void PlayerListWatch::Stop() {
    {
        std::lock_guard lock(mGuard);
        mStopping = true;
    }
    mWake.notify_all();
    if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id()) {
        mThread.join();
    }
}

std::uint64_t PlayerListWatch::Fetches() const {
    return mFetches.load();
}

void PlayerListWatch::run() {
    PlayerFetchOptions options = mSettings.Fetch;
    options.Cancel = &mStopping;
    auto next = Clock::now();
    for (;;) {
        {
            std::unique_lock lock(mGuard);
            mWake.wait_until(lock, next, [&] { return mStopping.load() || Clock::now() >= next; });
            if (mStopping) {
                return;
            }
        }
        ++mFetches;
        const PlayerFetch fetch =
            mSettings.Fetcher ? mSettings.Fetcher(mStopping) : FetchPlayers(mAddress, options);
        {
            std::lock_guard lock(mDoneGuard);
            if (mStopping) {
                return;
            }
            if (mDone) {
                mDone(fetch);
            }
        }
        // Counted from the end of this fetch: a server is never asked twice
        // within the period, however long an answer took.
        next = Clock::now() + mSettings.Period;
    }
}

} // namespace velkora
