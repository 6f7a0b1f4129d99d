#include "app/desktop/TraySummary.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/desktop/TrayPicture.h"

namespace velkora {
namespace {

ServerRecord server(std::optional<std::int32_t> roundTrip, bool notAnswering = false) {
    ServerRecord r;
    r.RoundTripMs = roundTrip;
    r.NotAnswering = notAnswering;
    return r;
}

TEST(TraySummary, CountsAnsweringServersAndTheBestRoundTrip) {
    struct Case {
        const char* Name;
        std::vector<ServerRecord> Records;
        TraySummary Want;
        const char* Tip;
    };
    const std::vector<Case> cases = {
        {"no servers", {}, {0, 0, std::nullopt, TrayState::NoneAnswering}, "0/0 个服务器在线"},
        {"all answer",
         {server(48), server(23), server(120)},
         {3, 3, 23, TrayState::AllLive},
         "3/3 个服务器在线，最低延迟 23 ms"},
        // The best of those that answer: a silent server's last figure is
        // not a latency the player can have.
        {"one stopped answering, with the lowest figure it had",
         {server(48), server(5, true), server(120)},
         {2, 3, 48, TrayState::SomeSilent},
         "2/3 个服务器在线，最低延迟 48 ms"},
        {"none answers",
         {server(30, true), server(std::nullopt, true)},
         {0, 2, std::nullopt, TrayState::NoneAnswering},
         "0/2 个服务器在线"},
        // Not answered yet is not answering: the icon claims only what a
        // refresh showed.
        {"before the first answer",
         {server(std::nullopt), server(std::nullopt)},
         {0, 2, std::nullopt, TrayState::NoneAnswering},
         "0/2 个服务器在线"},
        {"one answered so far",
         {server(0), server(std::nullopt)},
         {1, 2, 0, TrayState::SomeSilent},
         "1/2 个服务器在线，最低延迟 0 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const TraySummary got = SummariseServers(c.Records);
        EXPECT_EQ(got.Answering, c.Want.Answering);
        EXPECT_EQ(got.Total, c.Want.Total);
        EXPECT_EQ(got.BestRoundTripMs, c.Want.BestRoundTripMs);
        EXPECT_EQ(got.State, c.Want.State);
        EXPECT_EQ(TrayTip(got), c.Tip);
    }
}

// The tip fits the notification area's 127 units whatever the figures.
TEST(TraySummary, TheLongestTipFitsTheArea) {
    const TraySummary summary{1000, 1000, 2147483647, TrayState::AllLive};
    const std::string tip = TrayTip(summary);
    EXPECT_EQ(tip, "1000/1000 个服务器在线，最低延迟 2147483647 ms");
    EXPECT_LT(tip.size(), 127u); // bytes: more than the UTF-16 units it takes
}

// Without a network the tip says so alone: no count of servers is known.
TEST(TraySummary, NoNetworkIsTheWholeTip) {
    const TraySummary summary{2, 3, 48, TrayState::NoNetwork};
    EXPECT_EQ(TrayTip(summary), "网络不可用");
}

std::uint32_t rgb(std::uint32_t pixel) {
    return pixel & 0xFFFFFF;
}

// Each state has its own colour; the V is white; the corners are clear.
TEST(TrayPicture, ASquareInTheStatesColourWithAWhiteVAndClearCorners) {
    for (const std::int32_t size : {16, 20, 24, 32}) {
        SCOPED_TRACE(size);
        for (const TrayState state : {TrayState::AllLive, TrayState::SomeSilent,
                                      TrayState::NoneAnswering, TrayState::NoNetwork}) {
            const std::vector<std::uint32_t> pixels = TrayPicturePixels(state, size);
            ASSERT_EQ(pixels.size(), static_cast<std::size_t>(size * size));
            const auto at = [&](std::int32_t x, std::int32_t y) {
                return pixels[static_cast<std::size_t>(y * size + x)];
            };
            EXPECT_EQ(at(0, 0) >> 24, 0u) << "a corner is transparent";
            EXPECT_EQ(at(size - 1, size - 1) >> 24, 0u);
            // Beside the V's point, inside the square: the state's colour, opaque.
            const std::uint32_t side = at(size / 8 + 1, size / 2);
            EXPECT_EQ(side >> 24, 255u);
            EXPECT_EQ(rgb(side), TrayStateColour(state));
            // On the V's point: white.
            EXPECT_EQ(rgb(at(size / 2, size * 7 / 10)), 0xFFFFFFu);
        }
    }
    EXPECT_NE(TrayStateColour(TrayState::AllLive), TrayStateColour(TrayState::SomeSilent));
    EXPECT_NE(TrayStateColour(TrayState::SomeSilent), TrayStateColour(TrayState::NoneAnswering));
    EXPECT_NE(TrayStateColour(TrayState::AllLive), TrayStateColour(TrayState::NoneAnswering));
    // Grey, a picture of its own: none of the three states' colours.
    for (const TrayState state :
         {TrayState::AllLive, TrayState::SomeSilent, TrayState::NoneAnswering}) {
        EXPECT_NE(TrayStateColour(TrayState::NoNetwork), TrayStateColour(state));
    }
}

} // namespace
} // namespace velkora
