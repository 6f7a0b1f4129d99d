// velkora-list: makes, reads and checks server list files.
//
//   velkora-list encode LIST.json FILE.crt   JSON array → server list file
//   velkora-list decode FILE.crt             server list file → pretty JSON on stdout
//   velkora-list check FILE.crt              reports every problem with its record
//
// "-" reads standard input or writes standard output.

#include "app/ServerList.h"
#include "app/Utility.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

using velkora::RecordProblem;
using velkora::ServerRecord;

constexpr int kExitProblems = 1;
constexpr int kExitUsage = 2;

void usage(std::ostream& out) {
    out << "usage: velkora-list encode LIST.json FILE.crt\n"
           "       velkora-list decode FILE.crt\n"
           "       velkora-list check FILE.crt\n"
           "  \"-\" stands for standard input or output.\n";
}

bool readAll(const std::string& path, std::string& out) {
    if (path == "-") {
        out.assign(std::istreambuf_iterator<char>(std::cin), {});
        return !std::cin.bad();
    }
    std::ifstream in(velkora::PathFromUTF8(path), std::ios::binary);
    if (!in) {
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), {});
    return !in.bad();
}

bool writeAll(const std::string& path, const std::string& text) {
    if (path == "-") {
        std::cout << text;
        return static_cast<bool>(std::cout.flush());
    }
    std::ofstream out(velkora::PathFromUTF8(path), std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

int encode(const std::string& input, const std::string& output) {
    std::string json;
    if (!readAll(input, json)) {
        std::cerr << "velkora-list: cannot read " << input << "\n";
        return kExitUsage;
    }
    // A file that the program would read as an empty list is refused here,
    // where someone can still fix it.
    const auto doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) {
        std::cerr << "velkora-list: " << input << " is not a JSON array of servers\n";
        return kExitProblems;
    }
    if (!writeAll(output, velkora::EncodeTribalJSON(json))) {
        std::cerr << "velkora-list: cannot write " << output << "\n";
        return kExitUsage;
    }
    return 0;
}

int decode(const std::string& input) {
    std::string text;
    if (!readAll(input, text)) {
        std::cerr << "velkora-list: cannot read " << input << "\n";
        return kExitUsage;
    }
    const auto entry = velkora::DecodeTribalEntry(text);
    if (entry.Err) {
        std::cerr << "velkora-list: " << input << ": " << entry.Err.Message() << "\n";
        return kExitProblems;
    }
    const auto doc = nlohmann::ordered_json::parse(entry.Value, nullptr, false);
    if (doc.is_discarded()) {
        // Shown as it is, so that the fault can be found.
        std::cout << entry.Value << "\n";
        std::cerr << "velkora-list: the entry \"data\" is not well-formed JSON\n";
        return kExitProblems;
    }
    std::cout << doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    return 0;
}

int check(const std::string& input) {
    std::string text;
    if (!readAll(input, text)) {
        std::cerr << "velkora-list: cannot read " << input << "\n";
        return kExitUsage;
    }
    bool base64Ok = true;
    const auto entry = velkora::DecodeTribalEntry(text, &base64Ok);
    if (entry.Err) {
        std::cout << input << ": " << entry.Err.Message() << " (the program would not start)\n";
        return kExitProblems;
    }
    int problems = 0;
    if (!base64Ok) {
        std::cout << input
                  << ": the base64 text has a character outside its alphabet or a "
                     "padding \"=\"; the archive was read from what came before it\n";
        ++problems;
    }
    std::vector<RecordProblem> found;
    const std::vector<ServerRecord> records = velkora::ParseServerRecords(entry.Value, &found);
    auto label = [&](std::size_t i) {
        std::string l = "record " + std::to_string(i + 1);
        if (i < records.size() && !records[i].Name.empty()) {
            l += " (" + records[i].Name + ")";
        }
        return l;
    };
    const bool wholeDocument = records.empty() && !found.empty();
    for (const auto& p : found) {
        std::cout << (wholeDocument ? input : label(p.Record)) << ": " << p.Text << "\n";
        ++problems;
    }
    // Every local port can be held by one relay only.
    std::map<std::uint16_t, std::string> owners;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::pair<const char*, std::uint16_t> ports[] = {
            {"GamePortLocal", records[i].GamePortLocal},
            {"SteamPortLocal", records[i].SteamPortLocal}};
        for (const auto& [field, port] : ports) {
            if (port == 0) {
                std::cout << label(i) << ": \"" << field << "\" is 0 or missing\n";
                ++problems;
                continue;
            }
            const std::string here = label(i) + " " + field;
            const auto [it, inserted] = owners.emplace(port, here);
            if (!inserted) {
                std::cout << label(i) << ": local port " << port << " of \"" << field
                          << "\" is already used by " << it->second << "\n";
                ++problems;
            }
        }
        if (records[i].ReferralServer.empty()) {
            std::cout << label(i) << ": \"ReferralServer\" is empty or missing\n";
            ++problems;
        }
    }
    if (problems == 0) {
        std::cout << input << ": " << records.size() << " servers, no problems\n";
        return 0;
    }
    return kExitProblems;
}

} // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // The list file's CR LF line ends are its own; the console must not add more.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "-h" || command == "--help") {
        usage(std::cout);
        return 0;
    }
    if (command == "encode" && argc == 4) {
        return encode(argv[2], argv[3]);
    }
    if (command == "decode" && argc == 3) {
        return decode(argv[2]);
    }
    if (command == "check" && argc == 3) {
        return check(argv[2]);
    }
    usage(std::cerr);
    return kExitUsage;
}
