// Reading a server list whose one object has very many keys: the cost per
// key of a small object against one ten times its size, side by side in one
// run. A reader that looks each key up among those before it costs ten times
// as much per key in the larger object; a linear one about the same.
//
// Last line: "per key large/small R" (goal: R <= 1.5).
//
// usage: velkora-bench-list [--keys N] [--rounds N]
//   keys in the small object (20000; the large one has ten times as many),
//   rounds per size (5, the median counts).

#include "app/serverlist/ServerList.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string wideList(std::size_t keys) {
    std::string json = R"([{"Name": "wide")";
    for (std::size_t i = 0; i < keys; ++i) {
        json += ",\"key" + std::to_string(i) + "\":" + std::to_string(i);
    }
    return json + "}]";
}

// Median seconds per key of reading `json`.
double perKey(const std::string& json, std::size_t keys, int rounds) {
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        const auto records = velkora::ParseServerRecords(json);
        const std::chrono::duration<double> took = Clock::now() - start;
        if (records.size() != 1 || records[0].Name != "wide") {
            std::fprintf(stderr, "velkora-bench-list: the list was not read\n");
            std::exit(1);
        }
        times.push_back(took.count() / static_cast<double>(keys));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    std::size_t keys = 20000;
    int rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view arg = argv[i];
        const long v = std::strtol(argv[i + 1], nullptr, 10);
        if (arg == "--keys" && v > 0) {
            keys = static_cast<std::size_t>(v);
        } else if (arg == "--rounds" && v > 0) {
            rounds = static_cast<int>(v);
        } else {
            std::fprintf(stderr, "usage: velkora-bench-list [--keys N] [--rounds N]\n");
            return 2;
        }
    }
    const std::string small = wideList(keys);
    const std::string large = wideList(keys * 10);
    // Alternating sizes, so that a busy machine weighs on both alike.
    double s = 0;
    double l = 0;
    for (int i = 0; i < 2; ++i) {
        s = perKey(small, keys, rounds);
        l = perKey(large, keys * 10, rounds);
    }
    std::printf("small: %zu keys, %.1f ns per key\n", keys, s * 1e9);
    std::printf("large: %zu keys, %.1f ns per key (%.3f s in all)\n", keys * 10, l * 1e9,
                l * static_cast<double>(keys * 10));
    std::printf("per key large/small %.2f\n", l / s);
    return 0;
}
