/*
 * Tests the server-list file layer by layer: unpadded base64 with optional CRLF line wrapping,
 * reading one named entry from a zip archive, and turning a JSON array into ServerRecord values
 * field by field. Then it tests the whole file, which is base64 text around a zip whose entry
 * named exactly "data" holds the JSON. Later tests load such a file into a ServerList through
 * ReadTribal, and check where FindServerListFile looks for it. They use a scratch folder for files
 * and a fake platform that supplies the desktop path.
 */
#include "app/serverlist/ServerList.h"

#include "app/common/FakePlatform.h"
#include "app/serverlist/Base64.h"
#include "app/serverlist/Zip.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace velkora {
namespace {

namespace fs = std::filesystem;
using testing::ScopedFakePlatform;

// Copies the characters' bytes unchanged, for building zip entries and expected values from
// literals.
std::vector<std::uint8_t> bytesOf(std::string_view s) {
    return {s.begin(), s.end()};
}

// A scratch folder that also writes the test's files into itself.
class TempDir {
public:
    const fs::path& Path() const { return mScratch.Path(); }
    // Binary mode writes content such as CRLF breaks byte for byte; the full path is returned as
    // text for the functions that take a string path.
    std::string Write(const std::string& name, std::string_view content) const {
        const fs::path p = mScratch / name;
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }

private:
    testsupport::ScratchFolder mScratch;
};

// ---- base64 ----

TEST(Base64, RoundTripsEveryTailLength) {
    // Lengths 0 to 7 cover each remainder of the length divided by 3 more than once, so every
    // shape of unpadded tail is produced.
    for (std::size_t n = 0; n <= 7; ++n) {
        std::vector<std::uint8_t> data;
        for (std::size_t i = 0; i < n; ++i) {
            // The cast keeps only the low 8 bits, so the values wrap: for i = 1 it is 0xF0 + 37 =
            // 277, stored as 21.
            data.push_back(static_cast<std::uint8_t>(0xF0 + i * 37));
        }
        // Unpadded means no '=' appears at all, whatever the tail length.
        const std::string text = EncodeBase64Unpadded(data);
        EXPECT_EQ(text.find('='), std::string::npos) << n;
        const auto decoded = DecodeBase64Unpadded(text);
        EXPECT_TRUE(decoded.Ok) << n;
        ASSERT_EQ(decoded.Decoded, n);
        // Only the first n bytes are compared: Decoded counts the real bytes, and the buffer may
        // be longer, as the bad-character cases show.
        EXPECT_EQ(std::vector<std::uint8_t>(decoded.Data.begin(), decoded.Data.begin() + n), data);
    }
}

TEST(Base64, WrapsLinesOf76WithCRLFAndSkipsThemWhenDecoding) {
    std::vector<std::uint8_t> data(200);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i);
    }
    // With a width of 76, every line but the last must be exactly 76 long, and the last also ends
    // in CRLF, because the loop asserts a break after each line.
    const std::string wrapped = EncodeBase64Unpadded(data, 76);
    std::size_t lineStart = 0;
    while (lineStart < wrapped.size()) {
        const auto end = wrapped.find("\r\n", lineStart);
        ASSERT_NE(end, std::string::npos);
        const auto length = end - lineStart;
        lineStart = end + 2;
        if (lineStart < wrapped.size()) {
            EXPECT_EQ(length, 76u);
        } else {
            EXPECT_LE(length, 76u);
        }
    }
    // Decoding the wrapped text as it is shows that CR and LF are skipped rather than taken as bad
    // characters.
    const auto decoded = DecodeBase64Unpadded(wrapped);
    EXPECT_TRUE(decoded.Ok);
    EXPECT_EQ(std::vector<std::uint8_t>(decoded.Data.begin(), decoded.Data.begin() + 200), data);
}

TEST(Base64, KeepsWhatCameBeforeABadCharacter) {
    struct Case {
        std::string Text;
        std::size_t Decoded;
        std::size_t BufferSize;
    };
    // Decoded counts the bytes made before decoding stopped, while the buffer's length follows the
    // whole text, three quarters of its length rounded down: 9 characters give 6, 10 give 7, 5
    // give 3. The bytes between the two counts must be zero.
    const Case cases[] = {
        {"QUJD*REVG", 3, 6},  // a character outside the alphabet
        {"QUJDREVG==", 6, 7}, // padding is not part of this encoding
        {"QUJDR", 3, 3},      // a lone last character holds no whole byte
    };
    for (const auto& c : cases) {
        const auto d = DecodeBase64Unpadded(c.Text);
        EXPECT_FALSE(d.Ok) << c.Text;
        EXPECT_EQ(d.Decoded, c.Decoded) << c.Text;
        ASSERT_EQ(d.Data.size(), c.BufferSize) << c.Text;
        // The first four characters yield these three bytes in each case, so what came before the
        // stop is kept.
        EXPECT_EQ(std::string(d.Data.begin(), d.Data.begin() + 3), "ABC") << c.Text;
        for (std::size_t i = c.Decoded; i < d.Data.size(); ++i) {
            EXPECT_EQ(d.Data[i], 0) << c.Text;
        }
    }
}

// ---- zip ----

TEST(Zip, ReadsStoredAndDeflatedEntriesByExactName) {
    // The third field marks an entry as stored; "data" is the one written deflated, and 3000
    // repeated bytes give it something to compress.
    const std::string text(3000, 'x');
    const ZipEntry entries[] = {
        {"Data", bytesOf("wrong case"), true},
        {"data", bytesOf(text), false},
        {"other", bytesOf("stored"), true},
    };
    const auto archive = WriteZip(entries);
    // "Data" comes first in the archive but must not match "data": names are compared by case.
    const auto data = ReadZipEntry(archive, "data");
    ASSERT_FALSE(data.Err) << data.Err.Message();
    EXPECT_EQ(data.Value, bytesOf(text));
    const auto other = ReadZipEntry(archive, "other");
    ASSERT_FALSE(other.Err) << other.Err.Message();
    EXPECT_EQ(other.Value, bytesOf("stored"));
    // An empty deflated entry reads back without error as an empty vector.
    const auto empty = ReadZipEntry(WriteZip(std::vector<ZipEntry>{{"data", {}, false}}), "data");
    ASSERT_FALSE(empty.Err) << empty.Err.Message();
    EXPECT_TRUE(empty.Value.empty());
}

TEST(Zip, AcceptsZeroBytesAfterTheArchive) {
    auto archive = WriteZip(std::vector<ZipEntry>{{"data", bytesOf("[]"), false}});
    // Five zero bytes follow the end record, and the entry must still be found.
    archive.resize(archive.size() + 5, 0);
    const auto data = ReadZipEntry(archive, "data");
    ASSERT_FALSE(data.Err) << data.Err.Message();
    EXPECT_EQ(data.Value, bytesOf("[]"));
}

TEST(Zip, RefusesDamagedArchives) {
    const auto good =
        WriteZip(std::vector<ZipEntry>{{"data", bytesOf("[{\"Name\":\"a\"}]"), false}});
    // A zip local file header is 30 bytes long before the name, so the entry's data starts after
    // 30 + 4 for the four-letter name; flipping dataAt + 2 damages the compressed stream itself.
    const std::size_t dataAt = 30 + 4; // local header and the name "data"
    struct Case {
        const char* What;
        std::vector<std::uint8_t> Archive;
        const char* Name;
    };
    auto flipped = [&](std::size_t at) {
        auto a = good;
        // XOR with 0x55 always changes the byte, whatever its value.
        a[at] ^= 0x55;
        return a;
    };
    std::vector<Case> cases = {
        {"no entry of that name", good, "missing"},
        {"empty input", {}, "data"},
        {"not a zip", bytesOf("this is not an archive at all, just text"), "data"},
        {"cut in the middle", std::vector<std::uint8_t>(good.begin(), good.begin() + 20), "data"},
        {"damaged compressed data", flipped(dataAt + 2), "data"},
    };
    // The central directory's copy of the CRC is the one that counts.
    const std::size_t eocd = good.size() - 22;
    // Without a comment, the end-of-central-directory record is the archive's last 22 bytes; its
    // bytes 16 and 17 are the low half, little-endian, of the central directory's offset, enough
    // for an archive this small. A directory entry's CRC lies 16 bytes into the entry.
    const std::size_t dirAt = good[eocd + 16] | (good[eocd + 17] << 8);
    cases.push_back({"CRC mismatch", flipped(dirAt + 16), "data"});
    // A central directory that points past the end of the archive.
    auto pastEnd = flipped(good.size() - 3);
    cases.push_back({"directory offset out of range", pastEnd, "data"});
    for (const auto& c : cases) {
        const auto r = ReadZipEntry(c.Archive, c.Name);
        // Each refused archive gives an error and an empty value, with no partial bytes.
        EXPECT_TRUE(r.Err) << c.What;
        EXPECT_TRUE(r.Value.empty()) << c.What;
    }
}

// ---- JSON reading rules ----

TEST(ServerRecords, ReadsEveryFieldByExactOrCaseInsensitiveKey) {
    // Keys match exactly or regardless of case ("state", "NAME", "referralserver"), and an unknown
    // key holding an array is passed over without disturbing the rest.
    const auto records = ParseServerRecords(R"([
      {"State": 2, "Name": "岛屿", "Map": "TheIsland", "CurNum": 5, "MaxNum": 70,
       "GamePortLocal": 7777, "SteamPortLocal": 27015, "ARKServer": "ark1",
       "GamePortRemote": 7778, "SteamPortRemote": 27016, "ReferralServer": "example.org",
       "LANFail": true},
      {"state": 3, "NAME": "second", "referralserver": "10.0.0.1", "unknown": [1, 2]}
    ])");
    ASSERT_EQ(records.size(), 2u);
    ServerRecord first;
    // Fields not present in the JSON keep ServerRecord's defaults, so comparing whole records also
    // shows that nothing else was set.
    first.State = ServerState::Average;
    first.Name = "岛屿";
    first.Map = "TheIsland";
    first.CurNum = 5;
    first.MaxNum = 70;
    first.GamePortLocal = 7777;
    first.SteamPortLocal = 27015;
    first.ARKServer = "ark1";
    first.GamePortRemote = 7778;
    first.SteamPortRemote = 27016;
    first.ReferralServer = "example.org";
    first.LANFail = true;
    EXPECT_EQ(records[0], first);
    ServerRecord second;
    second.State = ServerState::Poor;
    second.Name = "second";
    second.ReferralServer = "10.0.0.1";
    EXPECT_EQ(records[1], second);
}

TEST(ServerRecords, AWrongValueZeroesOnlyItsField) {
    struct Case {
        const char* Member;
        const char* Problem; // a word the reported problem contains
    };
    // Each case puts one bad member between two good ones. Ranges are probed at their edges: 70000
    // and -1 for a port, 128 and -129 for State, and 2147483648, one past the largest 32-bit int,
    // for CurNum. 7777.5 and the quoted "7777" are refused as not whole numbers rather than
    // rounded or converted.
    const Case cases[] = {
        {R"("GamePortLocal": 70000)", "outside"},
        {R"("GamePortLocal": -1)", "outside"},
        {R"("State": 128)", "outside"},
        {R"("State": -129)", "outside"},
        {R"("CurNum": 2147483648)", "outside"},
        {R"("CurNum": 1e400)", "outside"},
        {R"("CurNum": -1e400)", "outside"},
        {R"("CurNum": 99999999999999999999999)", "outside"},
        {R"("State": [[[[[[1]]]]]])", "whole number"},
        {R"("GamePortLocal": 7777.5)", "whole number"},
        {R"("GamePortLocal": "7777")", "whole number"},
        {R"("LANFail": 1)", "true or false"},
        {R"("Map": 12)", "text"},
        {R"("ReferralServer": {"a": 1})", "text"},
    };
    for (const auto& c : cases) {
        // "Name" before the bad member and "SteamPortLocal" after it are both checked, which shows
        // reading carries on past the bad value, and the second record is checked as well.
        const std::string json = std::string(R"([{"Name": "kept", )") + c.Member +
                                 R"(, "SteamPortLocal": 27015}, {"Name": "next"}])";
        std::vector<RecordProblem> problems;
        const auto records = ParseServerRecords(json, &problems);
        ASSERT_EQ(records.size(), 2u) << c.Member;
        EXPECT_EQ(records[0].Name, "kept") << c.Member;
        EXPECT_EQ(records[0].SteamPortLocal, 27015) << c.Member;
        EXPECT_EQ(records[0].GamePortLocal, 0) << c.Member;
        // Maintenance is what a record holds when it has no usable State, whether the member was
        // bad or absent.
        EXPECT_EQ(records[0].State, ServerState::Maintenance) << c.Member;
        EXPECT_EQ(records[0].CurNum, 0) << c.Member;
        EXPECT_FALSE(records[0].LANFail) << c.Member;
        EXPECT_TRUE(records[0].Map.empty()) << c.Member;
        EXPECT_TRUE(records[0].ReferralServer.empty()) << c.Member;
        EXPECT_EQ(records[1].Name, "next") << c.Member;
        ASSERT_EQ(problems.size(), 1u) << c.Member;
        EXPECT_EQ(problems[0].Record, 0u);
        EXPECT_NE(problems[0].Text.find(c.Problem), std::string::npos) << problems[0].Text;
    }
}

// "\u0000" is valid JSON; a NUL must not reach a label (which cannot draw it)
// nor the resolver (which would read the host only up to it).
TEST(ServerRecords, ANulInATextFieldIsReplacedAndReported) {
    // Three fields each hold an escaped NUL; each one becomes the three-byte sequence checked
    // below and adds one problem, three in all.
    const std::string json =
        R"([{"Name": "a\u0000b", "Map": "\u0000", "ReferralServer": "evil.example\u0000.org"}])";
    std::vector<RecordProblem> problems;
    const auto records = ParseServerRecords(json, &problems);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Name, "a\xEF\xBF\xBD"
                               "b");
    EXPECT_EQ(records[0].Map, "\xEF\xBF\xBD");
    EXPECT_EQ(records[0].ReferralServer, "evil.example\xEF\xBF\xBD.org");
    for (const ServerRecord& r : records) {
        // ARKServer is absent here but is checked with the other text fields.
        for (const std::string* text : {&r.Name, &r.Map, &r.ARKServer, &r.ReferralServer}) {
            EXPECT_EQ(text->find('\0'), std::string::npos);
        }
    }
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_NE(problems[0].Text.find("NUL"), std::string::npos) << problems[0].Text;
}

TEST(ServerRecords, DocumentsThatAreNoArrayGiveAnEmptyList) {
    // Anything but one complete top-level array gives no records: empty text, null, an unclosed
    // array, a lone object, a number, text after the array, or a string.
    const char* documents[] = {"",
                               "null",
                               "[{\"Name\": \"a\"}",
                               "{\"Name\": \"a\"}",
                               "42",
                               "[{\"Name\": \"a\"}] trailing",
                               "\"text\""};
    for (const char* doc : documents) {
        EXPECT_TRUE(ParseServerRecords(doc).empty()) << doc;
    }
}

TEST(ServerRecords, AnElementThatIsNoObjectGivesAnEmptyRecord) {
    std::vector<RecordProblem> problems;
    // A number in place of an object still takes a slot, so later records keep their positions and
    // the problem's Record index matches the element.
    const auto records = ParseServerRecords(R"([1, {"Name": "b"}])", &problems);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], ServerRecord{});
    EXPECT_EQ(records[1].Name, "b");
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].Record, 0u);
}

TEST(ServerRecords, HostileShapesAreBounded) {
    // Nesting beyond the limit makes the document malformed, wherever it is.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    std::vector<RecordProblem> problems;
    EXPECT_TRUE(ParseServerRecords(R"([{"Name": "a", "x": )" + deep + "}]", &problems).empty());
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_TRUE(problems[0].Whole);
    EXPECT_NE(problems[0].Text.find("nested deeper"), std::string::npos) << problems[0].Text;
    // Nesting within it is only skipped.
    const std::string fine = std::string(60, '[') + std::string(60, ']');
    const auto kept = ParseServerRecords(R"([{"Name": "a", "x": )" + fine + "}]");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].Name, "a");

    // Records beyond the cap are refused, and said to be.
    std::string many = "[";
    // Five more than kMaxServerRecords. The first kMaxServerRecords are kept in order, while
    // elements still counts every one of them. A single problem at index kMaxServerRecords says
    // the rest were refused.
    for (std::size_t i = 0; i < kMaxServerRecords + 5; ++i) {
        many += (i ? "," : "") + std::string(R"({"Name": "s)") + std::to_string(i) + "\"}";
    }
    many += "]";
    problems.clear();
    std::size_t elements = 0;
    const auto capped = ParseServerRecords(many, &problems, &elements);
    ASSERT_EQ(capped.size(), kMaxServerRecords);
    EXPECT_EQ(capped.back().Name, "s" + std::to_string(kMaxServerRecords - 1));
    EXPECT_EQ(elements, kMaxServerRecords + 5);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].Record, kMaxServerRecords);
    EXPECT_NE(problems[0].Text.find("refused"), std::string::npos) << problems[0].Text;

    // An object of very many keys is read in one pass (a parser that looks
    // each key up among the ones before would take minutes here).
    std::string keys = R"([{"Name": "wide")";
    // Each of the 200000 unknown keys adds one problem, so the problem count equals the key count,
    // and Name, coming first, is still read.
    for (int i = 0; i < 200000; ++i) {
        keys += ",\"k" + std::to_string(i) + "\":0";
    }
    keys += "}]";
    problems.clear();
    const auto wide = ParseServerRecords(keys, &problems);
    ASSERT_EQ(wide.size(), 1u);
    EXPECT_EQ(wide[0].Name, "wide");
    EXPECT_EQ(problems.size(), 200000u);
}

TEST(ServerRecords, TextMustBeWellFormedUTF8) {
    // A byte order mark before the document is accepted, and an escaped surrogate pair is joined
    // into one character. A malformed byte sequence, a lone escaped surrogate or an unescaped line
    // break inside a string makes the whole document give nothing.
    const std::pair<std::string, bool> cases[] = {
        {"\xEF\xBB\xBF[{\"Name\": \"bom\"}]", true}, // a byte order mark before the document
        {"[{\"Name\": \"\\u5c9b\\ud83d\\ude00\"}]", true},
        {"[{\"Name\": \"\xC0\xAF\"}]", false},     // an overlong form
        {"[{\"Name\": \"\xED\xA0\x80\"}]", false}, // an encoded surrogate
        {"[{\"Name\": \"\\ud83d\"}]", false},      // a lone high surrogate
        {"[{\"Name\": \"a\nb\"}]", false},         // a raw line break
        {"[{\"Name\": \"\xFF\"}]", false},
    };
    for (const auto& [doc, readable] : cases) {
        EXPECT_EQ(ParseServerRecords(doc).size(), readable ? 1u : 0u) << doc;
    }
    // The first escape becomes three bytes and the escaped pair a single four-byte sequence.
    EXPECT_EQ(ParseServerRecords("[{\"Name\": \"\\u5c9b\\ud83d\\ude00\"}]")[0].Name,
              "\xE5\xB2\x9B\xF0\x9F\x98\x80");
}

// ---- the whole file ----

const std::string kTwoServers =
    R"([{"Name": "one", "ReferralServer": "a.example", "SteamPortLocal": 27015},
                                    {"Name": "two", "ReferralServer": "b.example", "GamePortLocal": 7777}])";

TEST(ServerListFile, LineBreaksDoNotChangeTheList) {
    // The encoder wraps its base64 with CRLF, so stripping every CR and LF must give the same
    // records; line breaks carry no data.
    const std::string wrapped = EncodeServerListJSON(kTwoServers);
    ASSERT_NE(wrapped.find("\r\n"), std::string::npos);
    std::string oneLine;
    for (char c : wrapped) {
        if (c != '\r' && c != '\n') {
            oneLine += c;
        }
    }
    const auto a = DecodeServerListFile(wrapped);
    const auto b = DecodeServerListFile(oneLine);
    ASSERT_FALSE(a.Err) << a.Err.Message();
    ASSERT_FALSE(b.Err) << b.Err.Message();
    ASSERT_EQ(a.Value.size(), 2u);
    EXPECT_EQ(a.Value, b.Value);
    EXPECT_EQ(a.Value[0].Name, "one");
    EXPECT_EQ(a.Value[1].GamePortLocal, 7777);
}

TEST(ServerListFile, EncodeWritesWhatDecodeReads) {
    ServerRecord r;
    r.State = ServerState::Smooth;
    r.Name = "名字";
    r.ReferralServer = "127.0.0.1";
    r.SteamPortRemote = 27015;
    r.LANFail = true;
    // A default record goes through alongside the filled one; the filled one must come back equal
    // in state, text, ports and LANFail.
    const auto back = DecodeServerListFile(EncodeServerListFile({r, ServerRecord{}}));
    ASSERT_FALSE(back.Err);
    ASSERT_EQ(back.Value.size(), 2u);
    EXPECT_EQ(back.Value[0], r);
}

TEST(ServerState, AValueOutsideTheFourIsKeptAsTheFileHasItAndNamedUnknown) {
    // States outside the four named ones keep the number the file has rather than being clamped,
    // are named "?", and are written back as the same number.
    const std::vector<ServerRecord> read = ParseServerRecords(R"([{"State": 7}, {"State": -1}])");
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(static_cast<int>(read[0].State), 7);
    EXPECT_EQ(static_cast<int>(read[1].State), -1);
    EXPECT_FALSE(KnownServerState(read[0].State));
    EXPECT_FALSE(KnownServerState(read[1].State));
    EXPECT_STREQ(ServerStateName(read[0].State), "?");
    EXPECT_NE(FormatServerRecords(read).find(R"("State": 7,)"), std::string::npos)
        << "written back as the same number";

    const std::pair<ServerState, const char*> known[] = {{ServerState::Maintenance, "maintenance"},
                                                         {ServerState::Smooth, "smooth"},
                                                         {ServerState::Average, "average"},
                                                         {ServerState::Poor, "poor"}};
    for (const auto& [state, name] : known) {
        EXPECT_TRUE(KnownServerState(state)) << name;
        EXPECT_STREQ(ServerStateName(state), name);
    }
}

TEST(ServerListFile, DecodingOutcomes) {
    const std::string good = EncodeServerListJSON(kTwoServers);
    const std::string noData = EncodeBase64Unpadded(
        WriteZip(std::vector<ZipEntry>{{"Data", bytesOf(kTwoServers), false}}), 76);
    struct Case {
        const char* What;
        std::string Text;
        bool Fatal;
        std::size_t Records;
    };
    // Fatal errors come from the outer layers: bad base64, an empty file, or no entry named
    // exactly "data". A JSON entry that does not parse, or is null, is not fatal and gives no
    // records. Padding after valid text ends decoding there without error, and both records are
    // kept.
    const Case cases[] = {
        {"padding after the archive stops decoding there", good + "==", false, 2},
        {"a broken character in the middle", good.substr(0, 40) + "*" + good.substr(40), true, 0},
        {"not base64 at all", "%%%% not a server list %%%%", true, 0},
        {"empty file", "", true, 0},
        {"no entry \"data\"", noData, true, 0},
        {"an entry that is not JSON", EncodeServerListJSON("[{\"Name\": "), false, 0},
        {"a JSON null", EncodeServerListJSON("null"), false, 0},
    };
    for (const auto& c : cases) {
        const auto r = DecodeServerListFile(c.Text);
        EXPECT_EQ(static_cast<bool>(r.Err), c.Fatal) << c.What << ": " << r.Err.Message();
        EXPECT_EQ(r.Value.size(), c.Records) << c.What;
    }
}

TEST(ReadTribal, FillsTheListFromAFile) {
    TempDir dir;
    const auto path = dir.Write("Velkora.crt", EncodeServerListJSON(kTwoServers));
    ServerList list;
    // On success ReadTribal returns an error that tests false.
    ASSERT_FALSE(ReadTribal(path, list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Snapshot().Name, "one");
    EXPECT_EQ(list[1].Snapshot().Name, "two");
    // The list is filled once; records keep their places.
    const ItemInfo* first = &list[0];
    // A second Fill still reports no error, but it neither adds nor replaces records, so the
    // address taken before stays valid.
    EXPECT_FALSE(list.Fill({ServerRecord{}}));
    EXPECT_EQ(&list[0], first);
    EXPECT_EQ(list.size(), 2u);
}

TEST(ReadTribal, SaysWhenRecordsAreRefused) {
    std::string many = "[";
    // i runs to kMaxServerRecords inclusive, one record over the cap; the refusal is no error,
    // only a line on standard output giving the path and both counts.
    for (std::size_t i = 0; i <= kMaxServerRecords; ++i) {
        many += (i ? "," : "") + std::string("{}");
    }
    many += "]";
    TempDir dir;
    const auto path = dir.Write("Velkora.crt", EncodeServerListJSON(many));
    ServerList list;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(ReadTribal(path, list));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(list.size(), kMaxServerRecords);
    EXPECT_EQ(printed, path + ": " + std::to_string(kMaxServerRecords + 1) +
                           " servers, only the first " + std::to_string(kMaxServerRecords) +
                           " are used\n");
}

TEST(ReadTribal, TellsAMissingFileFromAnUnusableOne) {
    TempDir dir;
    ServerList missing;
    // A missing file gives an error that is not fatal, so a caller can treat absence differently
    // from damage.
    const auto notRead = ReadTribal((dir.Path() / "absent.crt").string(), missing);
    EXPECT_TRUE(notRead);
    EXPECT_FALSE(IsFatalServerListError(notRead));
    EXPECT_TRUE(missing.empty());

    // Text that reads as base64 yet is no server list; the error is fatal and its message includes
    // the path.
    const auto path = dir.Write("broken.crt", "AAAA\r\nBBBB\r\n");
    ServerList broken;
    const auto fatal = ReadTribal(path, broken);
    EXPECT_TRUE(IsFatalServerListError(fatal));
    EXPECT_NE(fatal.Message().find(path), std::string::npos) << fatal.Message();
    EXPECT_TRUE(broken.empty());
}

// ---- where the file is looked for ----

TEST(FindServerListFile, DesktopFirstThenBesideTheExecutableUnderItsOwnStem) {
    TempDir dir;
    fs::create_directories(dir.Path() / "desk");
    fs::create_directories(dir.Path() / "bin");
    ScopedFakePlatform platform;
    platform->Desktop = (dir.Path() / "desk").string();
    const std::string exe = (dir.Path() / "bin" / "Tribe.exe").string();

    // With neither folder holding a file, nothing is found.
    EXPECT_FALSE(FindServerListFile("Velkora", exe).has_value());

    // Beside the executable the name comes from the executable's stem, Tribe.crt, not from the
    // application name; Velkora.crt there is ignored.
    const auto beside = dir.Write("bin/Tribe.crt", "");
    dir.Write("bin/Velkora.crt", "");
    EXPECT_EQ(fs::path(FindServerListFile("Velkora", exe).value_or("")), fs::path(beside));

    // Once the desktop has one, the other is never looked at, even if empty.
    const auto desktop = dir.Write("desk/Velkora.crt", "");
    EXPECT_EQ(fs::path(FindServerListFile("Velkora", exe).value_or("")), fs::path(desktop));
}

TEST(FindServerListFile, WithoutADesktopTheBareNameIsLookedUpInTheCurrentFolder) {
    TempDir dir;
    ScopedFakePlatform platform;
    const fs::path before = fs::current_path();
    // With no desktop set on the fake platform, the bare name is found in the current folder. So
    // the test moves into the scratch folder and moves back before asserting, leaving the
    // process's folder unchanged even when the check fails.
    fs::current_path(dir.Path());
    dir.Write("Velkora.crt", "");
    const auto found = FindServerListFile("Velkora", (dir.Path() / "elsewhere" / "x.exe").string());
    fs::current_path(before);
    EXPECT_EQ(found, std::optional<std::string>("Velkora.crt"));
}

} // namespace
} // namespace velkora
