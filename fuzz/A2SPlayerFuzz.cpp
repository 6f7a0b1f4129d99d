// libFuzzer target: what a server may send as its player list, one datagram
// or the parts of a long one, through the reader, the split-reply joiner, the
// A2S_INFO counts and the window's state and texts.

#include "app/status/PlayerList.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    velkora::PlayerFetch fetch;
    fetch.Outcome = velkora::PlayerFetchOutcome::Listed;
    fetch.Info = velkora::ReadA2SInfoCounts(bytes);
    if (const auto reply = velkora::ReadA2SPlayerReply(bytes)) {
        fetch.Players = reply->Players;
    }
    // The input as parts of one reply: split at every 0xFE that starts a
    // part header, as a server's parts arrive one after another.
    velkora::A2SSplitJoiner joiner;
    std::size_t start = 0;
    for (std::size_t i = 1; i <= size; ++i) {
        if (i == size || data[i] == 0xFE) {
            if (const auto whole = joiner.Add(bytes.subspan(start, i - start))) {
                if (const auto reply = velkora::ReadA2SPlayerReply(*whole)) {
                    fetch.Players.insert(fetch.Players.end(), reply->Players.begin(),
                                         reply->Players.end());
                }
            }
            start = i;
        }
    }
    velkora::PlayerListState state;
    const auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
    velkora::ApplyPlayerFetch(state, fetch, now);
    velkora::ApplyPlayerFetch(state, fetch, now + std::chrono::seconds(10));
    (void)velkora::PlayerListHeading(state);
    (void)velkora::PlayerListNotice(state);
    for (const auto& player : state.Players) {
        (void)velkora::FormatPlayerTime(player.SecondsAt(now + std::chrono::hours(5)));
    }
    return 0;
}
