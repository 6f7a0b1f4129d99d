// The server list file and its records.
//
// Contents:
//   kFields, readMember      the JSON reading rules, one field at a time
//   ServerList::Fill         the one-time fill
//   ParseServerRecords, FormatServerRecords
//   DecodeServerListEntry, DecodeServerListFile, EncodeServerListFile   the file's layers
//   ReadTribal, IsFatalServerListError, FindServerListFile  the file on disk

#include "app/serverlist/ServerList.h"

#include "app/common/LabelText.h"
#include "app/common/Platform.h"
#include "app/common/Utility.h"
#include "app/serverlist/Base64.h"
#include "app/serverlist/Zip.h"

#include "app/serverlist/JsonReader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <sstream>

namespace velkora {
namespace {

using Json = nlohmann::ordered_json;

// The category that marks a server list file start-up cannot go on with.
class ServerListCategory final : public std::error_category {
public:
    // The category's name and its one message are the same for every code made with it, so the
    // message text does not depend on the value passed.
    const char* name() const noexcept override { return "server list file"; }
    std::string message(int) const override { return "unusable server list file"; }
};

// A single static instance matters because std::error_category compares by identity.
// IsFatalServerListError matches only codes built with this exact object.
const ServerListCategory& serverListCategory() {
    static const ServerListCategory category;
    return category;
}

// Kind picks how readMember converts a value. State is read as a signed 8-bit integer, Int32 and
// Port as integers within their C++ type's range, and Text and Bool only from their own JSON type.
enum class Kind { State, Int32, Port, Text, Bool };

// One table entry per file key. readMember casts the pointer that Member returns back to a type
// chosen by Type, so Type must match the member's real C++ type.
struct Field {
    const char* Key;
    Kind Type;
    void* (*Member)(ServerRecord&);
};

// One instantiation per member pointer. The address is only good while that record lives and stays
// in place, which is why readMember uses it at once on Records.back().
template <auto Ptr> void* memberOf(ServerRecord& r) {
    return &(r.*Ptr);
}

// In declared order: the order FormatServerRecords writes them in.
const Field kFields[] = {
    {"State", Kind::State, memberOf<&ServerRecord::State>},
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

// Only ASCII letters are folded. Other bytes, UTF-8 sequences included, must match exactly, and
// unequal lengths fail before any byte is compared. For example, "curnum" matches "CurNum".
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// Two passes so that an exact match always wins over a case-insensitive one. For example,
// "lanfail" fails the first pass and finds LANFail in the second. Each pass is linear in the
// table's twelve entries.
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

// A value as the record reader sees it: one scalar, or the kind of a nested
// value that it skips.
struct Scalar {
    // Array and Object carry only their kind, so a nested value can be named in a message while
    // its contents are skipped. A default Scalar is Null.
    enum class Type { Text, Bool, Number, Null, Array, Object } Kind = Type::Null;
    std::string Text;
    bool Truth = false;
    JsonNumber Num;
};

// Gives the wording used in issue texts; a number is named by whether the reader marked it as an
// integer.
const char* typeName(const Scalar& v) {
    switch (v.Kind) {
    case Scalar::Type::Text:
        return "text";
    case Scalar::Type::Bool:
        return "true/false";
    case Scalar::Type::Number:
        return v.Num.Integer ? "a number" : "a fractional number";
    case Scalar::Type::Array:
        return "an array";
    case Scalar::Type::Object:
        return "an object";
    default:
        return "null";
    }
}

// A float beyond what a double holds (1e400) is out of every field's range,
// not merely fractional.
bool floatOutOfRange(std::string_view raw) {
    // strtod needs a NUL-terminated string while Raw is a view into the input, so it is copied
    // first. ERANGE with a zero result is underflow (1e-400) and does not count; only an
    // overflowing value does.
    const std::string text(raw);
    errno = 0;
    const double v = std::strtod(text.c_str(), nullptr);
    return errno == ERANGE && v != 0.0;
}

// An integer value within [lo, hi]; anything else is reported and gives zero.
template <class T>
T readInteger(const Scalar& v, const Field& f, std::vector<std::string>& issues) {
    // Both bounds are widened to int64 so the same comparisons serve int8, int32 and uint16. For
    // uint16, lo is 0 and hi is 65535.
    constexpr auto lo = static_cast<std::int64_t>(std::numeric_limits<T>::min());
    constexpr auto hi = static_cast<std::int64_t>(std::numeric_limits<T>::max());
    // A non-number, or a fraction that a double can hold (1.5), is a type error. A float beyond
    // double range, or an integer with Overflow, falls through to the range message instead.
    if (v.Kind != Scalar::Type::Number || (!v.Num.Integer && !floatOutOfRange(v.Num.Raw))) {
        issues.push_back(std::string("\"") + f.Key + "\" should be a whole number, not " +
                         typeName(v));
        return 0;
    }
    const JsonNumber& n = v.Num;
    if (n.Integer && !n.Overflow) {
        // For int8, 127 is kept and 128 goes on to the range message. -128 passes because
        // Magnitude 128 <= -lo = 128, and negating in int64 stays in range. For uint16 only "-0"
        // passes the negative branch.
        if (!n.Negative && n.Magnitude <= static_cast<std::uint64_t>(hi)) {
            return static_cast<T>(n.Magnitude);
        }
        if (n.Negative && n.Magnitude <= static_cast<std::uint64_t>(-lo)) {
            return static_cast<T>(-static_cast<std::int64_t>(n.Magnitude));
        }
    }
    // The number is shown as written. For example: "GamePortLocal" is 70000, outside 0 to 65535.
    issues.push_back(std::string("\"") + f.Key + "\" is " + std::string(n.Raw) + ", outside " +
                     std::to_string(lo) + " to " + std::to_string(hi));
    return 0;
}

// Writes one member through the field table. On a wrong type or an out-of-range value the field
// becomes zero, empty text or false rather than keeping its old value, and the reason is appended
// to issues.
void readMember(ServerRecord& r, const Field& f, const Scalar& v,
                std::vector<std::string>& issues) {
    void* target = f.Member(r);
    if (v.Kind == Scalar::Type::Null) {
        // A null leaves the field as it is, like a missing key.
        return;
    }
    switch (f.Type) {
    case Kind::State:
        // Any 8-bit value is kept as the file has it; readers judge it.
        *static_cast<ServerState*>(target) =
            static_cast<ServerState>(readInteger<std::int8_t>(v, f, issues));
        break;
    case Kind::Int32:
        *static_cast<std::int32_t*>(target) = readInteger<std::int32_t>(v, f, issues);
        break;
    case Kind::Port:
        *static_cast<std::uint16_t*>(target) = readInteger<std::uint16_t>(v, f, issues);
        break;
    case Kind::Text:
        if (v.Kind == Scalar::Type::Text) {
            // Names and maps reach labels, hosts reach the resolver: both
            // would end the text at a NUL, a host silently naming another.
            *static_cast<std::string*>(target) = WithoutNul(v.Text);
            if (v.Text.find('\0') != std::string::npos) {
                issues.push_back(std::string("\"") + f.Key +
                                 "\" holds a NUL character (shown as U+FFFD)");
            }
        } else {
            // Clearing matches the rule for numbers: a value of the wrong type leaves the field
            // empty, not at the default.
            static_cast<std::string*>(target)->clear();
            issues.push_back(std::string("\"") + f.Key + "\" should be text, not " + typeName(v));
        }
        break;
    case Kind::Bool:
        if (v.Kind == Scalar::Type::Bool) {
            *static_cast<bool*>(target) = v.Truth;
        } else {
            *static_cast<bool*>(target) = false;
            issues.push_back(std::string("\"") + f.Key + "\" should be true or false, not " +
                             typeName(v));
        }
        break;
    }
}

// Builds records straight from the reader's events. Depth 1 is the array of
// servers, depth 2 a server's members; anything nested deeper is skipped.
class RecordBuilder final : public JsonHandler {
public:
    // With collect false, Issue keeps nothing, so a caller that passes no problem list gets no
    // problem texts stored.
    explicit RecordBuilder(bool collect) : mCollect(collect) {}

    // One entry per element up to kMaxServerRecords, a null or non-object element included as a
    // default record. Record indexes therefore match array positions, which Issue relies on.
    std::vector<ServerRecord> Records;
    std::vector<RecordProblem> Problems;
    // The empty string stands for null, so ParseServerRecords can still name it apart from the
    // other kinds.
    std::optional<std::string> TopKind; // set when the document is no array
    std::size_t Elements = 0;           // array elements, refused ones included

    void BeginObject() override { Open(Scalar::Type::Object); }
    void BeginArray() override { Open(Scalar::Type::Array); }
    // Ends mirror Open's increment, so depth returns to the level of the container's slot.
    void EndObject() override { --mDepth; }
    void EndArray() override { --mDepth; }
    // Keys count only directly inside an accepted record; keys of nested objects, refused elements
    // or non-object elements are ignored. An unknown key leaves mField null, so its value is
    // skipped.
    void Key(std::string key) override {
        if (mDepth == 2 && mInRecord) {
            mField = findField(key);
            if (!mField) {
                Issue("unknown key \"" + key + "\"");
            }
        }
    }
    void String(std::string value) override {
        Scalar v;
        v.Kind = Scalar::Type::Text;
        v.Text = std::move(value);
        Take(v);
    }
    void Number(const JsonNumber& value) override {
        Scalar v;
        v.Kind = Scalar::Type::Number;
        v.Num = value;
        Take(v);
    }
    void Bool(bool value) override {
        Scalar v;
        v.Kind = Scalar::Type::Bool;
        v.Truth = value;
        Take(v);
    }
    void Null() override { Take(Scalar{}); }

private:
    // Elements - 1 is the current element's index. Issue is only reached after Take has counted an
    // element, so the subtraction never wraps.
    void Issue(std::string text) {
        if (mCollect) {
            Problems.push_back({Elements - 1, std::move(text)});
        }
    }

    // A value at the depth it appears: the document, an element, a member.
    void Take(const Scalar& v) {
        // Open calls Take before raising the depth, so the top-level value, container or not,
        // arrives at depth 0. When that value is not an array, TopKind is set and the depth-1
        // branch below never runs for it.
        if (mDepth == 0) {
            if (v.Kind != Scalar::Type::Array) {
                TopKind = v.Kind == Scalar::Type::Null ? "" : typeName(v);
            }
        } else if (mDepth == 1 && !TopKind) {
            ++Elements;
            mInRecord = false;
            // A refused element leaves mInRecord false, so its keys and values are ignored without
            // building anything.
            if (Elements > kMaxServerRecords) {
                return; // refused: counted, not built
            }
            Records.emplace_back();
            if (v.Kind == Scalar::Type::Object) {
                mInRecord = true;
            } else if (v.Kind != Scalar::Type::Null) {
                Issue(std::string("the record is ") + typeName(v) + ", not an object");
            }
        } else if (mDepth == 2 && mInRecord && mField) {
            readMember(Records.back(), *mField, v, mIssues);
            // The field's issues are tagged with the current element's index as they move into
            // Problems.
            for (auto& text : mIssues) {
                Issue(std::move(text));
            }
            mIssues.clear();
            // Reset so that each key hands at most one value to readMember.
            mField = nullptr;
        }
    }

    // The container is judged at the depth of the slot it fills (the top array at 0, a record at
    // 1) before its own contents arrive one level deeper.
    void Open(Scalar::Type kind) {
        Scalar v;
        v.Kind = kind;
        Take(v);
        ++mDepth;
    }

    const bool mCollect;
    std::size_t mDepth = 0;
    bool mInRecord = false;
    const Field* mField = nullptr;
    std::vector<std::string> mIssues;
};

// Only a CR directly followed by LF is dropped; a lone CR or LF stays for the base64 decoder. For
// example, "ab\r\ncd" becomes "abcd".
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

// The file may hold any 8-bit state, so values outside the four enumerators fall out of the switch
// to "?".
const char* ServerStateName(ServerState state) noexcept {
    switch (state) {
    case ServerState::Maintenance:
        return "maintenance";
    case ServerState::Smooth:
        return "smooth";
    case ServerState::Average:
        return "average";
    case ServerState::Poor:
        return "poor";
    }
    return "?";
}

// Each record moves into its own heap ItemInfo, so references to items stay valid whatever the
// vector does. Refusing a second fill keeps them valid afterwards. An empty vector leaves the list
// empty, so a later fill is still accepted.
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

// problems also switches on issue collection in the builder. A document that cannot be read, or is
// not an array, gives no records and one Whole problem at index 0.
std::vector<ServerRecord> ParseServerRecords(std::string_view json,
                                             std::vector<RecordProblem>* problems,
                                             std::size_t* elements) {
    RecordBuilder builder(problems != nullptr);
    if (const auto err = ReadJson(json, builder)) {
        if (problems) {
            // Records built before the syntax error are dropped; a malformed document gives none
            // even though the handler saw earlier events.
            problems->push_back({0,
                                 "the content is not well-formed JSON (" + err->Text + " at byte " +
                                     std::to_string(err->Offset) + ")",
                                 true});
        }
        return {};
    }
    if (builder.TopKind) {
        if (problems) {
            // null reads as an empty list, but is still no list of servers.
            const std::string kind = builder.TopKind->empty() ? "null" : *builder.TopKind;
            problems->push_back({0, "the content is " + kind + ", not an array of servers", true});
        }
        return {};
    }
    if (problems) {
        *problems = std::move(builder.Problems);
        // The note sits at the first refused index. For example, 1005 elements give a note at
        // record 1000.
        if (builder.Elements > kMaxServerRecords) {
            problems->push_back(
                {kMaxServerRecords, "the list names " + std::to_string(builder.Elements) +
                                        " servers; only the first " +
                                        std::to_string(kMaxServerRecords) +
                                        " are read, this one and every later one are refused"});
        }
    }
    if (elements) {
        *elements = builder.Elements;
    }
    return std::move(builder.Records);
}

// ordered_json keeps insertion order, so keys come out in kFields order. RoundTripMs and
// NotAnswering are not written. State is cast to int so it appears as a plain number.
std::string FormatServerRecords(const std::vector<ServerRecord>& records) {
    Json doc = Json::array();
    for (const ServerRecord& r : records) {
        Json o = Json::object();
        o["State"] = static_cast<int>(r.State);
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
    // Indent 2, non-ASCII kept as UTF-8, and invalid UTF-8 in a text replaced rather than causing
    // dump to throw.
    return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

// The zip layer runs even when base64 was not clean, so a partly decoded archive can still yield
// its entry. Only the zip layer's error is returned.
tessel::Result<std::string> DecodeServerListEntry(std::string_view text, bool* base64Ok) {
    const Base64Decoded archive = DecodeBase64Unpadded(removeCRLF(text));
    if (base64Ok) {
        *base64Ok = archive.Ok;
    }
    auto entry = ReadZipEntry(archive.Data, "data");
    if (entry.Err) {
        return {{}, entry.Err};
    }
    // The bytes are copied unchanged; UTF-8 is only checked later by the JSON reader.
    return {std::string(entry.Value.begin(), entry.Value.end()), {}};
}

tessel::Result<std::vector<ServerRecord>> DecodeServerListFile(std::string_view text) {
    auto entry = DecodeServerListEntry(text);
    if (entry.Err) {
        return {{}, entry.Err};
    }
    // JSON problems are not errors here: a broken document gives an empty or partial list with
    // success.
    return {ParseServerRecords(entry.Value), {}};
}

std::string EncodeServerListJSON(std::string_view json) {
    const ZipEntry entry{"data", std::vector<std::uint8_t>(json.begin(), json.end())};
    const auto archive = WriteZip(std::span(&entry, 1));
    return EncodeBase64Unpadded(archive, 76);
}

std::string EncodeServerListFile(const std::vector<ServerRecord>& records) {
    return EncodeServerListJSON(FormatServerRecords(records));
}

// A read failure carries a generic-category code, so IsFatalServerListError is false for it. Only
// a decode failure uses serverListCategory. The result of Fill is ignored; it is false only if
// list already held items.
tessel::Error ReadTribal(const std::string& path, ServerList& list) {
    std::ifstream in(PathFromUTF8(path), std::ios::binary);
    std::ostringstream text;
    if (in) {
        text << in.rdbuf();
    }
    if (!in || in.bad()) {
        // errno holds whatever the failed open or read left in it.
        const std::error_code code(errno, std::generic_category());
        return tessel::Error::New("cannot read \"" + path + "\": " + code.message(), code);
    }
    auto entry = DecodeServerListEntry(text.str());
    if (entry.Err) {
        return tessel::Error::New("服务器列表文件无法读取：" + path + "\n(" + entry.Err.Message() +
                                      ")",
                                  std::error_code(1, serverListCategory()));
    }
    std::size_t elements = 0;
    auto records = ParseServerRecords(entry.Value, nullptr, &elements);
    // The count exceeds the records only when elements past kMaxServerRecords were refused, since
    // every counted element up to the limit got a record.
    if (elements > records.size()) {
        // One line where relay failures go too; a list this long is a mistake.
        std::cout << path << ": " << elements << " servers, only the first " << records.size()
                  << " are used" << std::endl;
    }
    list.Fill(std::move(records));
    return {};
}

// An empty error is never fatal; otherwise only codes made with this file's category match.
bool IsFatalServerListError(const tessel::Error& err) {
    return err && err.Code().category() == serverListCategory();
}

std::optional<std::string> FindServerListFile(const std::string& appName,
                                              const std::string& argv0) {
    // The desktop candidate is tried first, so a file there wins over one beside the executable.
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
        // For example, "tool.exe" gives "tool" and so "tool.crt", while "ab.c" stays whole and
        // gives "ab.c.crt".
        stem.resize(stem.size() - 4);
    }
    // A bare argv0 has an empty parent path, so the candidate is then just the file name.
    const std::string second = PathToUTF8(exe.parent_path() / PathFromUTF8(stem + ".crt"));
    if (IsFileExist(second)) {
        return second;
    }
    return std::nullopt;
}

} // namespace velkora
