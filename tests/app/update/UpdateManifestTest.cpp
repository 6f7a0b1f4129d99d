/*
 * Tests the update manifest reader through its public functions: how one file list line splits
 * into digest, size and name, how names become percent-encoded addresses under the release folder,
 * how a list splits into lines, and how lookups compare names under simple case folding. Further
 * cases fetch a version text and then the list under it through a fake fetch function, checking
 * the order of requests and that errors pass up unchanged. The last group checks which names are
 * accepted as plain files under POSIX and Windows rules, and when two names count as the same
 * file.
 */
#include "app/update/UpdateManifest.h"
#include "app/common/Utility.h"
#include "app/update/UpdateName.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace velkora {
namespace {

// Release folder address given to every read; each file's URL is expected to be this prefix
// followed by the encoded name, so it ends in a slash.
const std::string kRelease = "https://up.example/v/2.0/";

// One file list line and what it reads as; an empty name means "skipped".
struct LineCase {
    // Shown through SCOPED_TRACE so that a failing case names itself.
    const char* Label;
    std::string Text;
    std::string MD5;
    // Expected size: a field that is wholly a number but out of int32 range reads as the bound on
    // its side, while a field that is not wholly a number reads as 0, even when its digits alone
    // would overflow.
    std::int64_t Size;
    std::string Name;
};

TEST(UpdateFileList, ReadsOneLineByTheRules) {
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    // The digest field is kept as text, even when empty or in capitals, while a line with other
    // than three bar-separated fields yields no entry at all.
    const std::vector<LineCase> cases = {
        {"plain", md5 + "|10|a.dll", md5, 10, "a.dll"},
        {"fields trimmed", " " + md5 + "\t| 1234 |Velkora.exe   ", md5, 1234, "Velkora.exe"},
        {"unicode space trimmed", "\xE3\x80\x80" + md5 + "|1|\xC2\xA0n\xE2\x80\x83", md5, 1, "n"},
        {"size not a number", md5 + "|abc|a", md5, 0, "a"},
        {"size with a unit", md5 + "|12k|a", md5, 0, "a"},
        {"size empty", md5 + "||a", md5, 0, "a"},
        {"size just a sign", md5 + "|-|a", md5, 0, "a"},
        {"size above int32", md5 + "|3000000000|a", md5, 2147483647, "a"},
        {"size at int32 max", md5 + "|2147483647|a", md5, 2147483647, "a"},
        {"size far above", md5 + "|99999999999999999999999|a", md5, 2147483647, "a"},
        {"size below int32", md5 + "|-3000000000|a", md5, -2147483648LL, "a"},
        {"size with plus", md5 + "|+7|a", md5, 7, "a"},
        {"size overflow then junk", md5 + "|99999999999x|a", md5, 0, "a"},
        {"empty digest kept", "|5|a", "", 5, "a"},
        {"capital digest kept as text", "ABC|5|a", "ABC", 5, "a"},
        {"four fields", md5 + "|1|a|b", "", 0, ""},
        {"two fields", md5 + "|1", "", 0, ""},
        {"empty line", "", "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        // Each line is read on its own as a whole list, so the expected entry count is one or
        // zero.
        const UpdateFileList list = ReadUpdateFileList(c.Text, kRelease);
        if (c.Name.empty()) {
            EXPECT_TRUE(list.Files.empty());
            continue;
        }
        // ASSERT returns from the whole test, so Files[0] below is never indexed on an empty list.
        ASSERT_EQ(list.Files.size(), 1u);
        EXPECT_EQ(list.Files[0].FileMD5, c.MD5);
        EXPECT_EQ(list.Files[0].FileSize, c.Size);
        EXPECT_EQ(list.Files[0].FileName, c.Name);
        // Plain ASCII names here need no percent encoding, so the address is the release prefix
        // plus the trimmed name.
        EXPECT_EQ(list.Files[0].FileURL, kRelease + c.Name);
    }
}

// Names are percent-encoded byte by byte from their UTF-8 form: the space in "a b#c?d%e.txt"
// becomes %20 and '%' itself %25, while '/', backslash, letters, digits and -_.~() stay as they
// are.
TEST(UpdateFileList, NamesPercentEncodedInTheirAddressAsUTF8) {
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    struct {
        std::string Name;
        std::string Address;
    } cases[] = {
        {"说明.txt", "%E8%AF%B4%E6%98%8E.txt"},
        {"中文目录/文件.dat", "%E4%B8%AD%E6%96%87%E7%9B%AE%E5%BD%95/%E6%96%87%E4%BB%B6.dat"},
        {"a b#c?d%e.txt", "a%20b%23c%3Fd%25e.txt"},
        {"data\\Édition.pak", "data\\%C3%89dition.pak"},
        {"plain-name_1.0~(x).pak", "plain-name_1.0~(x).pak"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Digest and size are fixed, so only the name varies between cases.
        const UpdateFileList list = ReadUpdateFileList(md5 + "|1|" + c.Name, kRelease);
        ASSERT_EQ(list.Files.size(), 1u);
        EXPECT_EQ(list.Files[0].FileName, c.Name); // the name on disk stays as listed
        EXPECT_EQ(list.Files[0].FileURL, kRelease + c.Address);
    }
}

TEST(UpdateFileList, SplitsOnlyAtCRLFAndKeepsOrderAndDuplicates) {
    // The empty line between b and c yields no entry, and x listed twice gives two entries, kept
    // in list order.
    const auto list = ReadUpdateFileList("a|1|x\r\nb|2|y\r\n\r\nc|3|x\r\n", kRelease);
    ASSERT_EQ(list.Files.size(), 3u);
    EXPECT_EQ(list.Files[0].FileMD5, "a");
    EXPECT_EQ(list.Files[1].FileName, "y");
    EXPECT_EQ(list.Files[2].FileMD5, "c");
    EXPECT_EQ(list.Files[2].FileName, "x");

    // LF alone does not end a line: the three lines are one, with five bars.
    EXPECT_TRUE(ReadUpdateFileList("a|1|x\nb|2|y\nc|3|z", kRelease).Files.empty());
    // A lone CR is part of the line, and trimmed from the name at its end.
    const auto cr = ReadUpdateFileList("a|1|x\r", kRelease);
    ASSERT_EQ(cr.Files.size(), 1u);
    EXPECT_EQ(cr.Files[0].FileName, "x");
}

// GetFileInfo compares whole names under simple Unicode case folding and returns a pointer into
// Files, or nullptr when nothing matches; with two equal names the earlier entry wins.
TEST(UpdateFileList, GetFileInfoIgnoresCaseBeyondAscii) {
    UpdateFileList list;
    // Entries are MD5, size, name and URL in that order; the MD5 field carries a label so each
    // lookup can tell which entry it found.
    list.Files = {{"1", 0, "Data/Édition.pak", ""},
                  {"2", 0, "VELKORA.EXE", ""},
                  {"3", 0, "velkora.exe", ""},
                  {"4", 0, "Äpfel-ΣΟΦΊΑ.txt", ""},
                  {"5", 0,
                   "stra\xE1\xBA\x9E"
                   "e",
                   ""}}; // ẞ, capital sharp s
    struct {
        const char* Query;
        const char* WantMD5; // nullptr: not found
    } cases[] = {
        {"data/édition.pak", "1"},
        {"DATA/ÉDITION.PAK", "1"},
        {"Data/Edition.pak", nullptr}, // É is not E
        {"Velkora.exe", "2"},          // the first of two equal names
        {"äpfel-σοφία.txt", "4"},
        {"ÄPFEL-ΣΟΦΊΑ.TXT", "4"},
        {"straße", "5"},      // simple folding: ẞ folds to ß, not "ss"
        {"strasse", nullptr}, // full folding would match; simple does not
        {"Velkora.ex", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Query);
        // "Velkora.ex" is a prefix of a listed name and still finds nothing, since the whole name
        // must match.
        const UpdateFileInfo* info = list.GetFileInfo(c.Query);
        if (c.WantMD5 == nullptr) {
            EXPECT_EQ(info, nullptr);
        } else {
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(info->FileMD5, c.WantMD5);
        }
    }
}

// Checks the helpers the reader relies on: bytes that do not decode as UTF-8 compare only byte for
// byte, and TrimSpace removes only whole whitespace characters.
TEST(UpdateFileList, FoldingAndTrimmingOfIllFormedText) {
    EXPECT_EQ(SimpleFold(U'K'), U'k');
    EXPECT_EQ(SimpleFold(U'\u212A'), U'k');      // Kelvin sign
    EXPECT_EQ(SimpleFold(U'\u0130'), U'\u0130'); // İ has only a full folding
    EXPECT_EQ(SimpleFold(U'\u0101'), U'\u0101'); // ā stays; Ā (U+0100) folds to it
    EXPECT_EQ(SimpleFold(U'\u0100'), U'\u0101');
    EXPECT_EQ(SimpleFold(U'\U00010400'), U'\U00010428'); // Deseret
    // Ill-formed bytes only equal themselves, and never each other's letters.
    EXPECT_TRUE(EqualFold("a\xFF", "A\xFF"));
    // A lone lead byte against a complete two-byte sequence: the ill-formed byte equals only
    // itself, so no match.
    EXPECT_FALSE(EqualFold("\xC3", "\xC3\x89"));
    // The trailing continuation byte has no counterpart on the left, so the two strings differ.
    EXPECT_FALSE(EqualFold("\xC3\x89", "\xC3\xA9\xA9"));
    // The ASCII spaces around an ill-formed byte are trimmed while the byte itself stays.
    EXPECT_EQ(TrimSpace(" \xFF "), "\xFF");
    EXPECT_EQ(TrimSpace("\xA0x"), "\xA0x"); // a lone continuation byte is not U+00A0
    // Space, tab, CR and LF are all trimmed, leaving the empty string.
    EXPECT_EQ(TrimSpace(" \t\r\n"), "");
}

// The base keeps everything through the last slash and drops the file name; an address with no
// slash has no base and yields the empty string.
TEST(UpdateManifest, BaseAddress) {
    EXPECT_EQ(UpdateBaseAddress("https://h/a/b/version.txt"), "https://h/a/b/");
    EXPECT_EQ(UpdateBaseAddress("https://h/version.txt"), "https://h/");
    EXPECT_EQ(UpdateBaseAddress("version.txt"), "");
}

// A fake server: address → body; any other address is an error naming it.
FetchFunc fakeServer(std::map<std::string, std::string> bodies, std::vector<std::string>* asked) {
    // The map is moved in and the log held by pointer, so the caller's vector must outlive the
    // returned function; every request is logged before the lookup, failed ones included.
    return [bodies = std::move(bodies), asked](const std::string& address) {
        asked->push_back(address);
        auto it = bodies.find(address);
        if (it == bodies.end()) {
            // Unknown addresses fail with this fixed message, which the tests compare verbatim to
            // check that errors pass up unchanged.
            return tessel::Result<std::string>{{}, tessel::Error::New("http get faile: 404")};
        }
        return tessel::Result<std::string>{it->second, {}};
    };
}

// The version file's body names the release folder: the list is fetched from the version file's
// base plus the version plus "/update.txt", and file URLs are built under that same folder.
TEST(UpdateManifest, FetchesVersionThenItsList) {
    std::vector<std::string> asked;
    const auto fetch = fakeServer(
        {{"https://h/up/version.txt", "2.0"}, {"https://h/up/2.0/update.txt", "d|3|a.dll\r\n"}},
        &asked);
    const auto info = GetUpdateFileListInfo("https://h/up/version.txt", fetch);
    ASSERT_FALSE(info.Err) << info.Err.Message();
    EXPECT_EQ(info.Value.Version, "2.0");
    ASSERT_EQ(info.Value.Files.size(), 1u);
    EXPECT_EQ(info.Value.Files[0].FileURL, "https://h/up/2.0/a.dll");
    // Exactly two requests, in this order: the version first, then the list.
    EXPECT_EQ(asked, (std::vector<std::string>{"https://h/up/version.txt",
                                               "https://h/up/2.0/update.txt"}));
}

// The version text is used without trimming, and a failed fetch's error reaches the caller with
// its message intact.
TEST(UpdateManifest, VersionTakenByteForByteAndErrorsPassedUp) {
    std::vector<std::string> asked;
    // The CR LF after the version is part of the list's address, which is not served.
    const auto fetch = fakeServer(
        {{"https://h/version.txt", "2.0\r\n"}, {"https://h/2.0/update.txt", "d|3|a.dll\r\n"}},
        &asked);
    const auto info = GetUpdateFileListInfo("https://h/version.txt", fetch);
    EXPECT_EQ(info.Err.Message(), "http get faile: 404");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1], "https://h/2.0\r\n/update.txt");

    asked.clear();
    // This fails already at the version fetch, since that address is not served.
    const auto missing = GetUpdateFileListInfo("https://h/other/version.txt", fetch);
    EXPECT_TRUE(missing.Err);
    EXPECT_EQ(asked.size(), 1u); // no list asked for without a version
}

// CheckUpdateName returns an empty string for an accepted name and a reason otherwise. Both rule
// sets refuse "." and ".." steps, absolute, rooted, UNC and drive paths, empty steps, control
// characters and ill-formed UTF-8; Windows rules also refuse exact device names such as CON or
// lpt9 (with or without extension, in any folder), a trailing dot or space, ':' and '?'.
TEST(UpdateName, RefusesNamesThatLeaveTheFolderOrAreNoPlainFile) {
    struct {
        const char* Name;
        bool PosixSafe;
        bool WindowsSafe;
    } cases[] = {
        {"Velkora.exe", true, true},
        {"data/maps/Édition.pak", true, true},
        {"data\\a.pak", true, true},
        {"..\\Velkora.exe", false, false},
        {"../x", false, false},
        {"a/../../x", false, false},
        {"a/./x", false, false},
        {"..", false, false},
        {"/etc/passwd", false, false},
        {"\\Windows\\x.dll", false, false},
        {"\\\\server\\share\\x", false, false},
        {"C:\\Windows\\x.dll", false, false},
        {"c:x.dll", false, false},
        {"Velkora.exe:stream", true, false},
        {"CON", true, false},
        {"nul.txt", true, false},
        {"data/Com1.log", true, false},
        {"lpt9", true, false},
        {"CONSOLE.txt", true, true},
        {"com10", true, true},
        {"x.", true, false},
        {".. ", true, false},
        {"a?.txt", true, false},
        {"a//b", false, false},
        {"a/", false, false},
        {"", false, false},
        {"a\tb", false, false},
        {"...hidden", true, true},
        {"说明.txt", true, true},
        {"中文目录/文件.dat", true, true},
        // Ill-formed UTF-8 has no wide-character path.
        {"bad\xFF.txt", false, false},
        {"a\xC3", false, false},            // cut short
        {"\xC0\xAF.txt", false, false},     // overlong "/"
        {"\xED\xA0\x80.txt", false, false}, // a surrogate
        {"\xF4\x90\x80\x80", false, false}, // above U+10FFFF
        {"\x80x", false, false},            // a stray continuation byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(CheckUpdateName(c.Name, NameRules::Posix).empty(), c.PosixSafe);
        EXPECT_EQ(CheckUpdateName(c.Name, NameRules::Windows).empty(), c.WindowsSafe);
    }
    // Reasons are fixed phrases; these two pin the wording for a ".." step and for ill-formed
    // UTF-8.
    EXPECT_EQ(CheckUpdateName("..\\x", NameRules::Windows), "the name has a \"..\" step");
    EXPECT_EQ(CheckUpdateName("bad\xFF", NameRules::Posix), "the name is not well-formed UTF-8");
}

// Each name the default rules accept must then convert to a path without throwing.
TEST(UpdateName, AcceptedNamesAlwaysHaveAPath) {
    for (const char* name : {"Velkora.exe", "说明.txt", "中文目录/文件.dat", "data\\Édition.pak"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(CheckUpdateName(name).empty());
        EXPECT_NO_THROW(PathFromUTF8(name));
    }
#ifdef _WIN32
    // Why the check must come first: here the conversion throws.
    EXPECT_ANY_THROW(PathFromUTF8("bad\xFF.txt"));
#endif
}

// SameUpdateName treats '/' and backslash as equal and compares under case folding; ill-formed
// bytes match only identical bytes, and a trailing dot or a dropped separator makes names differ.
TEST(UpdateName, SameFileUnderCaseFoldingAndEitherSeparator) {
    struct {
        const char* A;
        const char* B;
        bool Same;
    } cases[] = {
        {"Velkora.exe", "VELKORA.EXE", true}, {"data/a.pak", "DATA\\A.PAK", true},
        {"Ärger.txt", "äRGER.TXT", true},     {"说明.txt", "说明.TXT", true},
        {"a.txt", "a.txt.", false},           {"a/b", "ab", false},
        {"bad\xFF", "bad\xFF", true},         {"bad\xFF", "bad\xFE", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.A) + " ~ " + c.B);
        EXPECT_EQ(SameUpdateName(c.A, c.B), c.Same);
    }
}

} // namespace
} // namespace velkora
