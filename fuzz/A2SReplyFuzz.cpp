// libFuzzer target: what a server or a client may send to the status query's
// reply parser and the reply cache's patterns.

#include "app/tunnels/ReplyCache.h"
#include "app/status/ServerStatus.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const velkora::InfoUpdate update =
        velkora::ParseInfoReply(bytes, std::chrono::milliseconds(size));
    velkora::ServerRecord record;
    update.ApplyTo(record);
    velkora::MatchRequest(bytes);
    velkora::MatchReply(bytes);
    return 0;
}
