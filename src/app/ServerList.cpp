// The server list file and its records.
//
// Contents:
//   kFields, readMember      the JSON reading rules, one field at a time
//   ServerList::Fill         the one-time fill
//   ParseServerRecords, FormatServerRecords
//   DecodeTribalEntry, DecodeTribal, EncodeTribal   the file's layers
//   ReadTribal, IsFatalTribalError, FindTribalFile  the file on disk

#include "app/ServerList.h"

#include "app/Base64.h"
#include "app/Platform.h"
#include "app/Utility.h"
#include "app/Zip.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace velkora {
namespace {

using Json = nlohmann::ordered_json;

// The category that marks a server list file start-up cannot go on with.
class TribalCategory final : public std::error_category {
public:
    // The message is the same for every code; the details travel in the Error's own text.
    const char* name() const noexcept override { return "server list file"; }
    std::string message(int) const override { return "unusable server list file"; }
};

// A single static instance, so comparing categories in IsFatalTribalError matches every error made
// by ReadTribal.
const TribalCategory& tribalCategory() {
    static const TribalCategory category;
    return category;
}

// Tells readMember what type the member behind a Field's pointer has and which JSON values it
// accepts.
enum class Kind { Int8, Int32, Port, Text, Bool };

// Member returns the address of one ServerRecord member as void*; readMember casts it back
// according to Type.
struct Field {
    const char* Key;
    Kind Type;
    void* (*Member)(ServerRecord&);
};

// One instantiation per member pointer, so each table entry gets a plain function pointer.
template <auto Ptr> void* memberOf(ServerRecord& r) {
    return &(r.*Ptr);
}

// In declared order: the order FormatServerRecords writes them in.
const Field kFields[] = {
    {"State", Kind::Int8, memberOf<&ServerRecord::State>},
    {"Name", Kind::Text, memberOf<&ServerRecord::Name>},
    {"Map", Kind::Text, memberOf<&ServerRecord::Map>},
    {"CurNum", Kind::Int32, memberOf<&ServerRecord::CurNum>},
    {"MaxNum", Kind::Int32, memberOf<&ServerRecord::MaxNum>},
    {"GamePortLocal", Kind::Port, memberOf<&ServerRecord::GamePortLocal>},
    {"SteamPortLocal", Kind::Port, memberOf<&ServerRecord::SteamPortLocal>},
    {"ARKServer", Kind::Text, memberOf<&ServerRecord::ARKServer>},
    {"GamePortRemote", Kind::Port, memberOf<&ServerRecord::GamePortRemote>},
    {"SteamPortRemote", Kind::Port, memberOf<&ServerRecord::SteamPortRemote>},
    {"ReferralServer", Kind::Text, memberOf<&ServerRecord::ReferralServer>},
    {"LANFail", Kind::Bool, memberOf<&ServerRecord::LANFail>},
};

// Folds only ASCII letters; other bytes, including UTF-8 ones, must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// An exact key wins; otherwise the first field equal ignoring ASCII case, so "curnum" finds
// CurNum. Unknown keys give nullptr.
const Field* findField(std::string_view key) {
    for (const Field& f : kFields) {
        if (key == f.Key) {
            return &f;
        }
    }
    for (const Field& f : kFields) {
        if (equalsIgnoringCase(key, f.Key)) {
            return &f;
        }
    }
    return nullptr;
}

// The wording appears in the issue texts; the default case covers null and any other JSON type.
const char* typeName(const Json& v) {
    switch (v.type()) {
    case Json::value_t::string:
        return "text";
    case Json::value_t::boolean:
        return "true/false";
    case Json::value_t::number_float:
        return "a fractional number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return "a number";
    case Json::value_t::array:
        return "an array";
    case Json::value_t::object:
        return "an object";
    default:
        return "null";
    }
}

// An integer value within [lo, hi]; anything else is reported and gives zero.
template <class T> T readInteger(const Json& v, const Field& f, std::vector<std::string>& issues) {
    // Both bounds are widened to int64 so one comparison works for every T used here; for uint16_t
    // they are 0 and 65535.
    constexpr auto lo = static_cast<std::int64_t>(std::numeric_limits<T>::min());
    constexpr auto hi = static_cast<std::int64_t>(std::numeric_limits<T>::max());
    // An unsigned JSON number cannot be below lo, so only hi is checked; a port of 70000 is
    // reported as outside 0 to 65535 and becomes 0.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(hi)) {
            return static_cast<T>(u);
        }
    } else if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i >= lo && i <= hi) {
            return static_cast<T>(i);
        }
    } else {
        issues.push_back(std::string("\"") + f.Key + "\" should be a whole number, not " +
                         typeName(v));
        return 0;
    }
    // Reached only by an integer outside the range.
    issues.push_back(std::string("\"") + f.Key + "\" is " + v.dump() + ", outside " +
                     std::to_string(lo) + " to " + std::to_string(hi));
    return 0;
}

// A value of the wrong type or range does not keep an earlier value for the field: it becomes
// zero, empty or false and one issue is recorded.
void readMember(ServerRecord& r, const Field& f, const Json& v, std::vector<std::string>& issues) {
    void* target = f.Member(r);
    if (v.is_null()) {
        // A null leaves the field as it is, like a missing key.
        return;
    }
    switch (f.Type) {
    case Kind::Int8:
        *static_cast<std::int8_t*>(target) = readInteger<std::int8_t>(v, f, issues);
        break;
    case Kind::Int32:
        *static_cast<std::int32_t*>(target) = readInteger<std::int32_t>(v, f, issues);
        break;
    case Kind::Port:
        *static_cast<std::uint16_t*>(target) = readInteger<std::uint16_t>(v, f, issues);
        break;
    case Kind::Text:
        if (v.is_string()) {
            *static_cast<std::string*>(target) = v.get<std::string>();
        } else {
            // A value of the wrong type leaves the text empty rather than keeping an earlier
            // value.
            static_cast<std::string*>(target)->clear();
            issues.push_back(std::string("\"") + f.Key + "\" should be text, not " + typeName(v));
        }
        break;
    case Kind::Bool:
        if (v.is_boolean()) {
            *static_cast<bool*>(target) = v.get<bool>();
        } else {
            *static_cast<bool*>(target) = false;
            issues.push_back(std::string("\"") + f.Key + "\" should be true or false, not " +
                             typeName(v));
        }
        break;
    }
}

// Drops each CR LF pair as a whole: "ab\r\ncd" becomes "abcd" because the index skips both
// characters. A lone CR or lone LF is kept.
std::string removeCRLF(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

} // namespace

// Fills only an empty list; a list that already has items is left as it is and false is returned.
// Each record is moved into its own ItemInfo.
bool ServerList::Fill(std::vector<ServerRecord> records) {
    if (!mItems.empty()) {
        return false;
    }
    mItems.reserve(records.size());
    for (auto& r : records) {
        mItems.push_back(std::make_unique<ItemInfo>(std::move(r)));
    }
    return true;
}

// Never throws on malformed input; problems, when asked for, are tied to the element's position,
// with 0 used for whole-document problems.
std::vector<ServerRecord> ParseServerRecords(std::string_view json,
                                             std::vector<RecordProblem>* problems) {
    std::vector<ServerRecord> out;
    const Json doc = Json::parse(json.begin(), json.end(), nullptr, false);
    // Malformed JSON gives an empty result and one problem.
    if (doc.is_discarded()) {
        if (problems) {
            problems->push_back({0, "the content is not well-formed JSON"});
        }
        return out;
    }
    if (!doc.is_array()) {
        // A document that is JSON null gives no records and reports nothing.
        if (problems && !doc.is_null()) {
            problems->push_back(
                {0, std::string("the content is ") + typeName(doc) + ", not an array of servers"});
        }
        return out;
    }
    out.reserve(doc.size());
    for (std::size_t i = 0; i < doc.size(); ++i) {
        const Json& element = doc[i];
        // A record is added for every element, even a non-object, so record positions and problem
        // indexes match the array's positions; a non-object leaves a default record.
        ServerRecord& r = out.emplace_back();
        std::vector<std::string> issues;
        if (!element.is_object()) {
            if (!element.is_null()) {
                issues.push_back(std::string("the record is ") + typeName(element) +
                                 ", not an object");
            }
        } else {
            // Keys are read in file order, so a later key for the same field, such as "name" after
            // "Name", overwrites the earlier one.
            for (const auto& [key, value] : element.items()) {
                const Field* f = findField(key);
                if (!f) {
                    issues.push_back("unknown key \"" + key + "\"");
                    continue;
                }
                readMember(r, *f, value, issues);
            }
        }
        if (problems) {
            for (auto& text : issues) {
                problems->push_back({i, std::move(text)});
            }
        }
    }
    return out;
}

// Writes the fields in kFields order; ordered_json keeps that insertion order in the output.
std::string FormatServerRecords(const std::vector<ServerRecord>& records) {
    Json doc = Json::array();
    for (const ServerRecord& r : records) {
        Json o = Json::object();
        o["State"] = r.State;
        o["Name"] = r.Name;
        o["Map"] = r.Map;
        o["CurNum"] = r.CurNum;
        o["MaxNum"] = r.MaxNum;
        o["GamePortLocal"] = r.GamePortLocal;
        o["SteamPortLocal"] = r.SteamPortLocal;
        o["ARKServer"] = r.ARKServer;
        o["GamePortRemote"] = r.GamePortRemote;
        o["SteamPortRemote"] = r.SteamPortRemote;
        o["ReferralServer"] = r.ReferralServer;
        o["LANFail"] = r.LANFail;
        doc.push_back(std::move(o));
    }
    // Indents by two spaces and replaces invalid UTF-8 in text fields instead of throwing.
    return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

// base64Ok reports the base64 step alone; the zip step still runs on whatever bytes came out, and
// only its error decides the result.
tessel::Result<std::string> DecodeTribalEntry(std::string_view text, bool* base64Ok) {
    const Base64Decoded archive = DecodeBase64Unpadded(removeCRLF(text));
    if (base64Ok) {
        *base64Ok = archive.Ok;
    }
    auto entry = ReadZipEntry(archive.Data, "data");
    if (entry.Err) {
        return {{}, entry.Err};
    }
    return {std::string(entry.Value.begin(), entry.Value.end()), {}};
}

// Parse problems do not fail this; only the base64 or zip layer does.
tessel::Result<std::vector<ServerRecord>> DecodeTribal(std::string_view text) {
    auto entry = DecodeTribalEntry(text);
    if (entry.Err) {
        return {{}, entry.Err};
    }
    return {ParseServerRecords(entry.Value), {}};
}

// Packs the JSON as a single zip entry named "data", the name DecodeTribalEntry reads, then
// base64-encodes it with 76 passed to EncodeBase64Unpadded; decoding removes CR LF pairs first.
std::string EncodeTribalJSON(std::string_view json) {
    const ZipEntry entry{"data", std::vector<std::uint8_t>(json.begin(), json.end())};
    const auto archive = WriteZip(std::span(&entry, 1));
    return EncodeBase64Unpadded(archive, 76);
}

std::string EncodeTribal(const std::vector<ServerRecord>& records) {
    return EncodeTribalJSON(FormatServerRecords(records));
}

// A file that cannot be read gives a generic_category error, which IsFatalTribalError reports as
// false; content that cannot be decoded gives a tribalCategory error, which it reports as true.
tessel::Error ReadTribal(const std::string& path, ServerList& list) {
    std::ifstream in(PathFromUTF8(path), std::ios::binary);
    std::ostringstream text;
    if (in) {
        text << in.rdbuf();
    }
    if (!in || in.bad()) {
        const std::error_code code(errno, std::generic_category());
        return tessel::Error::New("cannot read \"" + path + "\": " + code.message(), code);
    }
    auto records = DecodeTribal(text.str());
    if (records.Err) {
        return tessel::Error::New("服务器列表文件无法读取：" + path + "\n(" +
                                      records.Err.Message() + ")",
                                  std::error_code(1, tribalCategory()));
    }
    // Fill's result is not checked: if the list already has items, they stay and these records are
    // dropped.
    list.Fill(std::move(records.Value));
    return {};
}

bool IsFatalTribalError(const tessel::Error& err) {
    return err && err.Code().category() == tribalCategory();
}

// Looks for "<appName>.crt" on the desktop first, then "<exe stem>.crt" beside the executable;
// nullopt when neither exists.
std::optional<std::string> FindTribalFile(const std::string& appName, const std::string& argv0) {
    const std::string desktop = GetPlatform()->DesktopFolder();
    // Without a desktop folder the first candidate is the bare name, which the
    // file system looks up in the current folder.
    const std::string first =
        desktop.empty() ? appName + ".crt"
                        : PathToUTF8(PathFromUTF8(desktop) / PathFromUTF8(appName + ".crt"));
    if (IsFileExist(first)) {
        return first;
    }
    const std::filesystem::path exe = PathFromUTF8(argv0);
    std::string stem = PathToUTF8(exe.filename());
    // The name is expected to end in a four-character extension such as ".exe";
    // a shorter name is taken whole.
    if (stem.size() > 4) {
        // E.g. "Velkora.exe" leaves "Velkora" and looks for "Velkora.crt"; "a.b" has only three
        // characters and is kept whole, giving "a.b.crt".
        stem.resize(stem.size() - 4);
    }
    const std::string second = PathToUTF8(exe.parent_path() / PathFromUTF8(stem + ".crt"));
    if (IsFileExist(second)) {
        return second;
    }
    return std::nullopt;
}

} // namespace velkora
