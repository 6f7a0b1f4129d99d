// libFuzzer target: the whole server list file decoder, from the file's text
// through base64, the zip reader and the JSON rules, with the list tool's
// problem report. Any input must give records or an error, never a crash.

#include "app/serverlist/ServerList.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto records = velkora::DecodeServerListFile(text);
    if (!records.Err) {
        // What was read must survive being written and read again.
        const auto again =
            velkora::DecodeServerListFile(velkora::EncodeServerListFile(records.Value));
        if (again.Err || again.Value != records.Value) {
            __builtin_trap();
        }
    }
    std::vector<velkora::RecordProblem> problems;
    velkora::ParseServerRecords(text, &problems);
    return 0;
}
