// The test A2S server.
//
// Contents:
//   Build*Reply              the reply bodies (A2S_INFO, A2S_PLAYER, A2S_RULES, challenge)
//   A2SServer::Impl          the socket, its thread and the request handling
//   A2SServer                start, stop, counters

#include "A2SServer.h"

#include <asio.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

namespace velkora::testing {
namespace {

using asio::ip::udp;

constexpr std::uint8_t kInfoRequestType = 0x54;
constexpr std::uint8_t kPlayerRequestType = 0x55;
constexpr std::uint8_t kRulesRequestType = 0x56;
constexpr std::uint8_t kChallengeRequestType = 0x57;
// The payload includes its terminating NUL, 20 bytes in all, so isInfoRequest compares the NUL
// too.
constexpr std::string_view kInfoPayload("Source Engine Query\0", 20);

void put8(std::vector<std::uint8_t>& out, std::uint8_t v) {
    out.push_back(v);
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Reply integers are little-endian; put32 writes the low 16 bits first.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}
void putText(std::vector<std::uint8_t>& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}
std::vector<std::uint8_t> header(std::uint8_t type) {
    return {0xFF, 0xFF, 0xFF, 0xFF, type};
}

std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

// At least 25 bytes: 4 header, 1 type and the 20-byte payload. Longer requests, such as one
// carrying a challenge, still match, and handle reads the extra bytes.
bool isInfoRequest(const std::uint8_t* p, std::size_t n) {
    return n >= 25 && get32(p) == 0xFFFFFFFF && p[4] == kInfoRequestType &&
           std::memcmp(p + 5, kInfoPayload.data(), kInfoPayload.size()) == 0;
}

} // namespace

std::vector<std::uint8_t> BuildInfoReply(const A2SServerConfig& c) {
    auto out = header(0x49);
    put8(out, 0x11); // protocol version
    putText(out, c.Name);
    putText(out, c.Map);
    putText(out, c.Folder);
    putText(out, c.Game);
    put16(out, c.AppID);
    put8(out, c.Players);
    put8(out, c.MaxPlayers);
    put8(out, c.Bots);
    put8(out, 'd'); // dedicated
    put8(out, 'w'); // Windows
    put8(out, 0);   // public
    put8(out, 1);   // VAC
    putText(out, c.Version);
    // The 0x80 bit accompanies the game port, which is always written below; the 0x20 bit is set
    // exactly when keywords follow it.
    const std::uint8_t flags = 0x80 | (c.Keywords.empty() ? 0 : 0x20);
    put8(out, flags);
    put16(out, c.GamePort);
    if (!c.Keywords.empty()) {
        putText(out, c.Keywords);
    }
    return out;
}

std::vector<std::uint8_t> BuildPlayerReply(const A2SServerConfig& c) {
    auto out = header(0x44);
    put8(out, static_cast<std::uint8_t>(c.PlayerList.size()));
    std::uint8_t index = 0;
    for (const auto& p : c.PlayerList) {
        put8(out, index++);
        putText(out, p.Name);
        put32(out, static_cast<std::uint32_t>(p.Score));
        std::uint32_t bits = 0;
        // Duration goes out as the float's raw bit pattern, written little-endian like the other
        // 32-bit fields; the cast on Score keeps a negative score's two's-complement bits.
        std::memcpy(&bits, &p.Duration, sizeof bits);
        put32(out, bits);
    }
    return out;
}

std::vector<std::uint8_t> BuildRulesReply(const A2SServerConfig& c) {
    auto out = header(0x45);
    put16(out, static_cast<std::uint16_t>(c.Rules.size()));
    for (const auto& [name, value] : c.Rules) {
        putText(out, name);
        putText(out, value);
    }
    return out;
}

std::vector<std::uint8_t> BuildChallengeReply(std::uint32_t challenge) {
    auto out = header(0x41);
    put32(out, challenge);
    return out;
}

// Each part gets a 12-byte header: four marker bytes, the 32-bit id, the part count, the part
// number from 0, and a size field that is 1248 whatever partSize is. For a 2500-byte reply and
// partSize 1248, total is (2500 + 1247) / 1248 = 3, with bodies of 1248, 1248 and 4 bytes; a
// partSize of 0 is treated as 1.
std::vector<std::vector<std::uint8_t>> SplitReply(const std::vector<std::uint8_t>& reply,
                                                  std::size_t partSize, std::uint32_t id) {
    partSize = std::max<std::size_t>(partSize, 1);
    const std::size_t total = (reply.size() + partSize - 1) / partSize;
    std::vector<std::vector<std::uint8_t>> parts;
    for (std::size_t i = 0; i < total; ++i) {
        std::vector<std::uint8_t> part = {0xFE, 0xFF, 0xFF, 0xFF};
        put32(part, id);
        put8(part, static_cast<std::uint8_t>(total));
        put8(part, static_cast<std::uint8_t>(i));
        put16(part, 1248); // the part size Source servers announce
        const auto begin = reply.begin() + static_cast<std::ptrdiff_t>(i * partSize);
        const auto end =
            reply.begin() + static_cast<std::ptrdiff_t>(std::min(reply.size(), (i + 1) * partSize));
        part.insert(part.end(), begin, end);
        parts.push_back(std::move(part));
    }
    return parts;
}

// Config and the four prebuilt replies are set in Start before the thread runs; after that, only
// InfoReply among them changes, under Guard, through UpdateInfo.
struct A2SServer::Impl {
    A2SServerConfig Config;
    std::minstd_rand Random{std::random_device{}()};
    asio::io_context IO{1};
    udp::socket Socket{IO};
    std::thread Thread;
    std::array<std::uint8_t, 65536> Buffer{};
    udp::endpoint Sender;

    std::vector<std::uint8_t> InfoReply, PlayerReply, RulesReply, ChallengeReply;

    mutable std::mutex Guard; // Counts, LastOther, InfoIndex, InfoReply
    mutable std::condition_variable Counted;
    A2SCounts Counts;
    std::vector<std::uint8_t> LastOther;
    std::size_t InfoIndex = 0;
    bool Stopped = false;
    std::uint32_t SplitID = 0; // server thread only

    // Counts are raised under Guard, and waiters are woken after the lock is released; OnRequest
    // runs outside the lock, on the server thread.
    void count(const char* kind, std::uint64_t A2SCounts::*field) {
        {
            std::lock_guard lock(Guard);
            ++Counts.Total;
            ++(Counts.*field);
        }
        Counted.notify_all();
        if (Config.OnRequest) {
            Config.OnRequest(kind);
        }
    }

    // Sends at once when the total delay is zero or less; otherwise a timer on the same context
    // sends it later. With Delay 50 ms and Jitter 20 ms, the wait is uniform over 50 to 70 ms,
    // both ends included. Send errors are dropped.
    void answer(std::vector<std::uint8_t> reply, const udp::endpoint& to,
                std::chrono::milliseconds delay) {
        if (Config.Jitter.count() > 0) {
            delay += std::chrono::milliseconds(
                std::uniform_int_distribution<std::int64_t>(0, Config.Jitter.count())(Random));
        }
        if (delay.count() <= 0) {
            asio::error_code ec;
            Socket.send_to(asio::buffer(reply), to, 0, ec);
            return;
        }
        auto timer = std::make_shared<asio::steady_timer>(IO, delay);
        // The handler holds its own copy of the shared_ptr, which keeps the timer alive until it
        // fires, and owns the moved reply.
        timer->async_wait([this, timer, reply = std::move(reply), to](const asio::error_code& ec) {
            if (!ec) {
                asio::error_code ignored;
                Socket.send_to(asio::buffer(reply), to, 0, ignored);
            }
        });
    }

    // With ChallengePerClient, the port is added in unsigned 32-bit arithmetic, so Challenge 100
    // and port 50000 give 50100. ChallengeReply is prebuilt only for the shared value, so the
    // per-client reply is built each time.
    std::uint32_t challengeFor(const udp::endpoint& client) const {
        return Config.ChallengePerClient ? Config.Challenge + client.port() : Config.Challenge;
    }
    std::vector<std::uint8_t> challengeReplyFor(const udp::endpoint& client) const {
        return Config.ChallengePerClient ? BuildChallengeReply(challengeFor(client))
                                         : ChallengeReply;
    }

    // Every datagram is counted before it is answered, including one that gets no answer at all.
    void handle(std::size_t n) {
        const std::uint8_t* p = Buffer.data();
        const auto& c = Config;
        const std::uint32_t challenge = challengeFor(Sender);
        if (isInfoRequest(p, n)) {
            // An empty delay means no answer. InfoIndex advances on every A2S_INFO, answered or
            // not, so script entry k applies to request k, counting from 0.
            std::optional<std::chrono::milliseconds> delay = c.Delay;
            {
                std::lock_guard lock(Guard);
                if (InfoIndex < c.InfoScript.size()) {
                    delay = c.InfoScript[InfoIndex];
                }
                ++InfoIndex;
            }
            // The challenge, if sent, is the four little-endian bytes at offsets 25 to 28.
            const bool hasChallenge = n >= 29 && get32(p + 25) == challenge;
            if (c.InfoChallenge && !hasChallenge) {
                count("info", &A2SCounts::Info);
                std::lock_guard lock(Guard);
                ++Counts.InfoChallenged;
            } else {
                // The name is info+challenge whenever four extra bytes came, even when they do not
                // match and InfoChallenge is off.
                count(n >= 29 ? "info+challenge" : "info", &A2SCounts::Info);
            }
            if (!delay) {
                return;
            }
            if (c.InfoChallenge && !hasChallenge) {
                answer(challengeReplyFor(Sender), Sender, *delay);
            } else {
                std::vector<std::uint8_t> reply;
                {
                    std::lock_guard lock(Guard);
                    // Read under Guard because UpdateInfo may replace InfoReply from another
                    // thread; RawInfoReply, when set, is sent instead.
                    reply = c.RawInfoReply ? *c.RawInfoReply : InfoReply;
                }
                answer(std::move(reply), Sender, *delay);
            }
            return;
        }
        if (n >= 9 && get32(p) == 0xFFFFFFFF &&
            (p[4] == kPlayerRequestType || p[4] == kRulesRequestType)) {
            const bool player = p[4] == kPlayerRequestType;
            count(player ? "player" : "rules", player ? &A2SCounts::Player : &A2SCounts::Rules);
            // Runs before the request's challenge is checked. The value sent is the sender's
            // challenge plus the Player count, which count has already raised, so with challenge
            // 100 the first request gets 101 and the second 102.
            if (player && c.PlayerChallengeEveryTime) {
                std::lock_guard lock(Guard);
                answer(BuildChallengeReply(challenge + static_cast<std::uint32_t>(Counts.Player)),
                       Sender, c.Delay);
                return;
            }
            // Rules and player requests share one check: bytes 5 to 8 must equal this sender's
            // challenge, or the answer is that challenge.
            if (get32(p + 5) != challenge) {
                answer(challengeReplyFor(Sender), Sender, c.Delay);
                return;
            }
            if (!player) {
                answer(RulesReply, Sender, c.Delay);
                return;
            }
            switch (c.PlayerListAnswer) {
            case A2SServerConfig::PlayerAnswer::Silent:
                return;
            case A2SServerConfig::PlayerAnswer::Empty:
                answer({0xFF, 0xFF, 0xFF, 0xFF, 0x44, 0x00}, Sender, c.Delay);
                return;
            case A2SServerConfig::PlayerAnswer::List:
                break;
            }
            // Split parts are separate datagrams. SplitID is raised before use, so the first split
            // reply has id 1; with Jitter, each part draws its own delay and the parts can arrive
            // out of order.
            if (c.SplitPlayerReplyAt == 0 || PlayerReply.size() <= c.SplitPlayerReplyAt) {
                answer(PlayerReply, Sender, c.Delay);
                return;
            }
            for (auto& part : SplitReply(PlayerReply, c.SplitPlayerReplyAt, ++SplitID)) {
                answer(std::move(part), Sender, c.Delay);
            }
            return;
        }
        // Counted as other but answered with the challenge, not echoed.
        if (n >= 5 && get32(p) == 0xFFFFFFFF && p[4] == kChallengeRequestType) {
            count("other", &A2SCounts::Other);
            answer(challengeReplyFor(Sender), Sender, c.Delay);
            return;
        }
        count("other", &A2SCounts::Other);
        std::vector<std::uint8_t> echo(p, p + n);
        {
            std::lock_guard lock(Guard);
            LastOther = echo;
        }
        answer(std::move(echo), Sender, c.Delay);
    }

    // Keeps exactly one receive pending. Only operation_aborted, from a close or cancel, ends the
    // chain; other errors re-arm it.
    void receive() {
        Socket.async_receive_from(asio::buffer(Buffer), Sender,
                                  [this](const asio::error_code& ec, std::size_t n) {
                                      if (ec == asio::error::operation_aborted) {
                                          return;
                                      }
                                      if (!ec) {
                                          handle(n);
                                      }
                                      // Errors such as a rejected earlier reply do
                                      // not end the server.
                                      receive();
                                  });
    }
};

A2SServer::A2SServer(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {}

// Builds the replies from the moved config, then parses Host and binds. Either failure returns a
// null server with an error, before any thread starts. mPort is read from the bound socket, so
// Port 0 reports the port the system chose.
tessel::Result<std::unique_ptr<A2SServer>> A2SServer::Start(A2SServerConfig config) {
    auto impl = std::make_unique<Impl>();
    impl->Config = std::move(config);
    const auto& c = impl->Config;
    impl->InfoReply = BuildInfoReply(c);
    impl->PlayerReply = BuildPlayerReply(c);
    impl->RulesReply = BuildRulesReply(c);
    impl->ChallengeReply = BuildChallengeReply(c.Challenge);

    asio::error_code ec;
    const auto address = asio::ip::make_address(c.Host, ec);
    if (ec) {
        return {nullptr, tessel::Error::New("bad host \"" + c.Host + "\": " + ec.message(), ec)};
    }
    const udp::endpoint local(address, c.Port);
    impl->Socket.open(local.protocol(), ec);
    if (!ec) {
        impl->Socket.bind(local, ec);
    }
    if (ec) {
        return {nullptr, tessel::Error::New("cannot bind " + c.Host + ":" + std::to_string(c.Port) +
                                                ": " + ec.message(),
                                            ec)};
    }
    std::unique_ptr<A2SServer> server(new A2SServer(std::move(impl)));
    server->mPort = server->mImpl->Socket.local_endpoint().port();
    // The receive must be pending before run starts, since io_context::run returns at once when it
    // has no work.
    server->mImpl->receive();
    // The lambda captures the raw Impl pointer because server is moved into the result, while the
    // Impl stays put inside its unique_ptr.
    Impl* raw = server->mImpl.get();
    raw->Thread = std::thread([raw] { raw->IO.run(); });
    return {std::move(server), {}};
}

A2SServer::~A2SServer() {
    Stop();
}

// The Stopped flag makes a second call, such as the one from the destructor, return at once. The
// socket is closed only after the join, once the server thread has stopped using it.
void A2SServer::Stop() {
    {
        std::lock_guard lock(mImpl->Guard);
        if (mImpl->Stopped) {
            return;
        }
        mImpl->Stopped = true;
    }
    mImpl->IO.stop();
    if (mImpl->Thread.joinable()) {
        mImpl->Thread.join();
    }
    asio::error_code ignored;
    mImpl->Socket.close(ignored);
}

A2SCounts A2SServer::Counts() const {
    std::lock_guard lock(mImpl->Guard);
    return mImpl->Counts;
}

// The predicate is checked before any wait, so a total that is already reached returns true at
// once.
bool A2SServer::WaitForRequests(std::uint64_t total, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mImpl->Guard);
    return mImpl->Counted.wait_for(lock, timeout, [&] { return mImpl->Counts.Total >= total; });
}

std::vector<std::uint8_t> A2SServer::LastOther() const {
    std::lock_guard lock(mImpl->Guard);
    return mImpl->LastOther;
}

std::vector<std::uint8_t> A2SServer::InfoReply() const {
    std::lock_guard lock(mImpl->Guard);
    return mImpl->InfoReply;
}

// The copy has no effect on fields outside the info reply, such as InfoChallenge or Delay, and a
// set RawInfoReply is still sent in place of the rebuilt reply.
void A2SServer::UpdateInfo(const std::function<void(A2SServerConfig&)>& change) {
    std::lock_guard lock(mImpl->Guard);
    // Config is read on the server's thread without the lock; the change goes
    // into the prebuilt reply only.
    A2SServerConfig copy = mImpl->Config;
    change(copy);
    mImpl->InfoReply = BuildInfoReply(copy);
}

} // namespace velkora::testing
