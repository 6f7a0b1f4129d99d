// velkora-list: makes, reads and checks server list files.
//
//   velkora-list encode LIST.json FILE.crt   JSON array → server list file
//   velkora-list decode FILE.crt             server list file → pretty JSON on stdout
//   velkora-list check FILE.crt              reports every problem with its record
//
// "-" reads standard input or writes standard output.

#include "app/common/ConsoleText.h"
#include "app/serverlist/JsonReader.h"
#include "app/serverlist/ServerList.h"
#include "app/common/Utility.h"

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

#include "ToolMain.h"

namespace {

using velkora::RecordProblem;
using velkora::ServerRecord;

// Found problems in the input give 1; a wrong command line or a file that cannot be read or
// written gives 2.
constexpr int kExitProblems = 1;
constexpr int kExitUsage = 2;

void usage(std::ostream& out) {
    out << "usage: velkora-list encode LIST.json FILE.crt\n"
           "       velkora-list decode FILE.crt\n"
           "       velkora-list check FILE.crt\n"
           "  \"-\" stands for standard input or output.\n";
}

// "-" takes all of standard input. Reaching the end is not a failure; only an unopenable file or a
// bad stream is.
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
        // Success means the text reached the stream, checked by flushing it.
        return static_cast<bool>(std::cout.flush());
    }
    std::ofstream out(velkora::PathFromUTF8(path), std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

// The JSON of the entry again, indented by two spaces, keys in their order.
class PrettyJson final : public velkora::JsonHandler {
public:
    // Built up as the reader reports events. Tracing {"a":1}: "{", then "\n  \"a\": ", then "1",
    // then "\n}". An empty object stays "{}".
    std::string Text;

    void BeginObject() override { Open('{'); }
    void EndObject() override { Close('}'); }
    void BeginArray() override { Open('['); }
    void EndArray() override { Close(']'); }
    void Key(std::string key) override {
        Item();
        Text += velkora::QuoteJson(key) + ": ";
        mAfterKey = true;
    }
    void String(std::string value) override { Scalar(velkora::QuoteJson(value)); }
    void Number(const velkora::JsonNumber& value) override { Scalar(std::string(value.Raw)); }
    void Bool(bool value) override { Scalar(value ? "true" : "false"); }
    void Null() override { Scalar("null"); }

private:
    // A new member or element: a comma after the one before, a new line.
    void Item() {
        // A value right after its key stays on the key's line with no comma; this clears the flag
        // for the next item.
        if (mAfterKey) {
            mAfterKey = false;
            return;
        }
        // The top-level value starts the text with no line break or indent.
        if (mDepth == 0) {
            return;
        }
        if (!mEmpty) {
            Text += ',';
        }
        mEmpty = false;
        Text += '\n';
        Text.append(2 * mDepth, ' ');
    }
    void Scalar(const std::string& text) {
        Item();
        Text += text;
    }
    void Open(char bracket) {
        Item();
        Text += bracket;
        ++mDepth;
        mEmpty = true;
    }
    void Close(char bracket) {
        --mDepth;
        if (!mEmpty) {
            Text += '\n';
            Text.append(2 * mDepth, ' ');
        }
        // The closed container was an item of its parent, so the parent now counts as non-empty
        // and its next item gets a comma.
        mEmpty = false;
        Text += bracket;
    }

    // These three fields describe only the innermost open container. That works because Open
    // resets mEmpty and Close sets it again for the parent.
    std::size_t mDepth = 0;
    bool mEmpty = true;
    bool mAfterKey = false;
};

int encode(const std::string& input, const std::string& output) {
    std::string json;
    if (!readAll(input, json)) {
        std::cerr << "velkora-list: cannot read " << input << "\n";
        return kExitUsage;
    }
    // A file that the program would read as an empty list is refused here,
    // where someone can still fix it.
    std::vector<RecordProblem> problems;
    // Only the records' problems are used here. A record-level problem does not stop encoding;
    // only one that makes the whole text unusable does.
    velkora::ParseServerRecords(json, &problems);
    for (const auto& p : problems) {
        if (p.Whole) {
            std::cerr << "velkora-list: " << input << " is not a JSON array of servers: " << p.Text
                      << "\n";
            return kExitProblems;
        }
    }
    // The JSON is encoded as it was read, not rebuilt from the parsed records.
    if (!writeAll(output, velkora::EncodeServerListJSON(json))) {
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
    const auto entry = velkora::DecodeServerListEntry(text);
    if (entry.Err) {
        std::cerr << "velkora-list: " << input << ": " << entry.Err.Message() << "\n";
        return kExitProblems;
    }
    PrettyJson pretty;
    // On failure, the raw text goes to standard output and the message with its byte offset goes
    // to standard error.
    if (const auto err = velkora::ReadJson(entry.Value, pretty)) {
        // Shown as it is, so that the fault can be found.
        std::cout << entry.Value << "\n";
        std::cerr << "velkora-list: the entry \"data\" is not well-formed JSON (" << err->Text
                  << " at byte " << err->Offset << ")\n";
        return kExitProblems;
    }
    std::cout << pretty.Text << "\n";
    return 0;
}

int check(const std::string& input) {
    std::string text;
    if (!readAll(input, text)) {
        std::cerr << "velkora-list: cannot read " << input << "\n";
        return kExitUsage;
    }
    bool base64Ok = true;
    // A base64 fault is counted as a problem, but the check carries on with what was decoded.
    const auto entry = velkora::DecodeServerListEntry(text, &base64Ok);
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
    // Numbers records from 1 and adds the name when the record was parsed and has one. A problem
    // whose index lies past the parsed records gets the number alone.
    auto label = [&](std::size_t i) {
        std::string l = "record " + std::to_string(i + 1);
        if (i < records.size() && !records[i].Name.empty()) {
            l += " (" + velkora::PrintableText(records[i].Name) + ")";
        }
        return l;
    };
    for (const auto& p : found) {
        std::cout << (p.Whole ? input : label(p.Record)) << ": " << velkora::PrintableText(p.Text)
                  << "\n";
        ++problems;
    }
    // Every local port can be held by one relay only.
    std::map<std::uint16_t, std::string> owners;
    // The first claim on a port wins, and a later one is reported against it. For example, if
    // records 1 and 3 both have GamePortLocal 7777, record 3 is told the port is used by "record 1
    // GamePortLocal". The two local ports of one record share the map, so they also clash with
    // each other.
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::pair<const char*, std::uint16_t> ports[] = {
            {"GamePortLocal", records[i].GamePortLocal},
            {"SteamPortLocal", records[i].SteamPortLocal}};
        for (const auto& [field, port] : ports) {
            // A zero port is reported and kept out of the owners map, so several zero ports are
            // not also reported as clashes.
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
        // Remote ports are only checked for 0; records may share them.
        for (const auto& [field, port] :
             {std::pair{"GamePortRemote", records[i].GamePortRemote},
              std::pair{"SteamPortRemote", records[i].SteamPortRemote}}) {
            if (port == 0) {
                std::cout << label(i) << ": \"" << field << "\" is 0 or missing\n";
                ++problems;
            }
        }
        if (records[i].ReferralServer.empty()) {
            std::cout << label(i) << ": \"ReferralServer\" is empty or missing\n";
            ++problems;
        }
    }
    // The summary line appears only when nothing was found; otherwise the printed lines are the
    // report and the result is 1.
    if (problems == 0) {
        std::cout << input << ": " << records.size() << " servers, no problems\n";
        return 0;
    }
    return kExitProblems;
}

} // namespace

int ToolMain(const std::vector<std::string>& args) {
#ifdef _WIN32
    // The list file's CR LF line ends are its own; the console must not add more.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    // A missing command becomes empty and, like a wrong argument count, ends in the usage text on
    // standard error with result 2.
    const std::string command = args.size() > 1 ? args[1] : "";
    if (command == "-h" || command == "--help") {
        usage(std::cout);
        return 0;
    }
    if (command == "encode" && args.size() == 4) {
        return encode(args[2], args[3]);
    }
    if (command == "decode" && args.size() == 3) {
        return decode(args[2]);
    }
    if (command == "check" && args.size() == 3) {
        return check(args[2]);
    }
    usage(std::cerr);
    return kExitUsage;
}
