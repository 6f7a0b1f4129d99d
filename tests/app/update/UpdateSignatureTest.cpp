/*
 * Tests the release signature format: a text file that begins with a fixed magic line, then a
 * version line, a release line and file lines, and ends with one signature line, where every byte
 * before that line is what the signature covers. A round trip through the writer checks that
 * names, sizes, digests and the signed bytes come back intact, and a table of malformed inputs
 * checks that each is refused with a recognisable reason. Further tests compare a signature's
 * names with an update file list, read built-in keys from hex text, and store and reload the
 * installed release record.
 */
#include "app/update/UpdateSignature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/update/UpdateMarker.h"
#include "support/ScratchFolder.h"
#include "support/TestFiles.h"

namespace velkora {
namespace {

// A 64-character digest in the form the reader accepts; 62 or 66 characters are refused below.
const std::string kSHA(64, 'a');
// A well-formed signature line of 128 lowercase hex characters; files ending with it parse without
// error, so reading does not verify the signature.
const std::string kSig = "signature " + std::string(128, '0') + "\n";

// A well-formed file, before its signature line.
std::string signedPart(const std::string& files = "file " + kSHA + " 3 7 a/b.txt\n") {
    // A version line gives the byte length of the version before it, so "version 5 1.0.2" carries
    // the five bytes "1.0.2"; a file line gives digest, size, name length and name.
    return std::string(kSignatureMagic) + "version 5 1.0.2\nrelease 12\n" + files;
}

// Length prefixes let the version and names hold spaces, CR LF, line breaks and bars; these must
// round-trip exactly, along with a size of 2^31 - 1 and a release number of 2^63 - 1.
TEST(UpdateSignature, ReadsWhatThePublisherWrites) {
    const std::vector<SignedFile> files = {
        {"Velkora.exe", 2147483647, std::string(64, 'f')},
        {"说明 with space.txt", 0, kSHA},
        {"line\nbreak|and|bars", 1, kSHA},
    };
    ReleaseSignatureBytes signature{};
    // The bytes follow i * 7 wrapped to 8 bits (i = 37 gives 3), so a reader that drops or
    // reorders bytes fails the equality below.
    for (std::size_t i = 0; i < signature.size(); ++i) {
        signature[i] = static_cast<std::uint8_t>(i * 7);
    }
    const std::string part = WriteSignedPart("2.0 beta\r\n", 9223372036854775807ull, files);
    const auto read = ReadReleaseSignature(part + WriteSignatureLine(signature));
    ASSERT_FALSE(read.Err) << read.Err.Message();
    EXPECT_EQ(read.Value.Version, "2.0 beta\r\n");
    EXPECT_EQ(read.Value.Release, 9223372036854775807ull);
    ASSERT_EQ(read.Value.Files.size(), 3u);
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(read.Value.Files[i].Name, files[i].Name);
        EXPECT_EQ(read.Value.Files[i].Size, files[i].Size);
        EXPECT_EQ(read.Value.Files[i].SHA256, files[i].SHA256);
    }
    // SignedBytes must equal exactly what the writer produced before the signature line.
    EXPECT_EQ(read.Value.SignedBytes, part);
    EXPECT_EQ(read.Value.Signature, signature);
    // Find matches whole names under case folding.
    EXPECT_NE(read.Value.Find("VELKORA.EXE"), nullptr);
    EXPECT_EQ(read.Value.Find("Velkora.ex"), nullptr);
}

// Each case must fail with an error whose message contains its Why text; since good and a release
// of no files both parse, each failure comes from the one change a case makes.
TEST(UpdateSignature, HostileFilesAreRefusedWithTheirReason) {
    const std::string good = signedPart() + kSig;
    ASSERT_FALSE(ReadReleaseSignature(good).Err);
    ASSERT_FALSE(ReadReleaseSignature(signedPart("") + kSig).Err) << "a release of no files";
    struct Case {
        const char* What;
        std::string Text;
        const char* Why; // part of the error's message
    };
    const std::string magic(kSignatureMagic);
    // The reader demands a single LF after each line, nothing after the signature, decimal numbers
    // without a sign, name lengths without a leading zero, a non-empty name exactly as long as its
    // length and at most 4096 bytes, sizes up to 2147483647, a release from 1 to
    // 9223372036854775807, one version line and no name given twice under case folding.
    const Case cases[] = {
        {"empty", "", "does not begin"},
        {"another format version", "velkora-release-signature 2\n" + good.substr(magic.size()),
         "does not begin"},
        {"cut in the magic", good.substr(0, 10), "does not begin"},
        {"cut in the version", good.substr(0, magic.size() + 11), "runs past the end"},
        {"cut before the signature", signedPart(), "neither a file nor the signature"},
        {"cut in the signature", good.substr(0, good.size() - 5), "cut short"},
        {"without the last line end", good.substr(0, good.size() - 1), "line end"},
        {"padded after the signature", good + "\n", "bytes follow the signature"},
        {"padded with a NUL", good + std::string(1, '\0'), "bytes follow the signature"},
        {"two signatures", good + kSig, "bytes follow the signature"},
        {"CR LF line ends", signedPart() + "signature " + std::string(128, '0') + "\r\n",
         "line end"},
        {"a short signature", signedPart() + "signature " + std::string(126, '0') + "\n",
         "the signature is"},
        {"a long signature", signedPart() + "signature " + std::string(130, '0') + "\n", "not 128"},
        {"a signature in capitals", signedPart() + "signature " + std::string(128, 'A') + "\n",
         "lowercase"},
        {"a short SHA-256", signedPart("file " + std::string(62, 'a') + " 3 1 a\n") + kSig,
         "SHA-256"},
        {"a long SHA-256", signedPart("file " + std::string(66, 'a') + " 3 1 a\n") + kSig,
         "SHA-256"},
        {"a name longer than its length", signedPart("file " + kSHA + " 3 1 ab\n") + kSig,
         "line end"},
        {"a name shorter than its length", signedPart("file " + kSHA + " 3 3 ab\n") + kSig,
         "line end"},
        {"a name whose length runs past the end", signedPart("file " + kSHA + " 3 900 ab\n"),
         "runs past the end"},
        {"an empty name", signedPart("file " + kSHA + " 3 0 \n") + kSig, "empty"},
        {"a name beyond the bound",
         signedPart("file " + kSHA + " 3 4097 " + std::string(4097, 'n') + "\n") + kSig,
         "beyond 4096"},
        {"a length with a leading zero", signedPart("file " + kSHA + " 3 01 a\n") + kSig,
         "leading zero"},
        {"a negative size", signedPart("file " + kSHA + " -3 1 a\n") + kSig,
         "not a decimal number"},
        {"a size with a sign", signedPart("file " + kSHA + " +3 1 a\n") + kSig,
         "not a decimal number"},
        {"a size beyond 2^31 - 1", signedPart("file " + kSHA + " 2147483648 1 a\n") + kSig,
         "beyond 2147483647"},
        {"a huge size", signedPart("file " + kSHA + " 99999999999999999999999 1 a\n") + kSig,
         "beyond"},
        {"a name given twice under case folding",
         signedPart("file " + kSHA + " 3 6 Ä.txt\nfile " + kSHA + " 3 6 ä.TXT\n") + kSig, "twice"},
        {"release 0", magic + "version 1 1\nrelease 0\n" + kSig, "release number is 0"},
        {"a release number that wraps to 0 at 2^64",
         magic + "version 1 1\nrelease 18446744073709551616\n" + kSig, "beyond"},
        {"a release number of 2^63", magic + "version 1 1\nrelease 9223372036854775808\n" + kSig,
         "beyond 9223372036854775807"},
        {"a negative release number", magic + "version 1 1\nrelease -1\n" + kSig,
         "not a decimal number"},
        {"no release line", magic + "version 1 1\n" + kSig, "release line"},
        {"two version lines", magic + "version 1 1\nversion 1 2\nrelease 1\n" + kSig,
         "release line"},
        {"an empty version", magic + "version 0 \nrelease 1\n" + kSig, "empty"},
        {"an unknown line", signedPart() + "comment hi\n" + kSig, "neither a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const auto read = ReadReleaseSignature(c.Text);
        ASSERT_TRUE(read.Err);
        // Only a fragment of the message is matched, so the wording around it may change.
        EXPECT_NE(read.Err.Message().find(c.Why), std::string::npos) << read.Err.Message();
    }
}

// CompareSignedNames returns an empty string when the list and the signature name the same set
// under case folding, whatever the list's order, and otherwise a message naming the offending
// name.
TEST(UpdateSignature, TheListMustNameExactlyTheSignedFiles) {
    const auto sig = ReadReleaseSignature(
        signedPart("file " + kSHA + " 3 11 Velkora.exe\nfile " + kSHA + " 3 8 data.pak\n") + kSig);
    ASSERT_FALSE(sig.Err);
    const auto listOf = [](const std::string& text) {
        return ReadUpdateFileList(text, "http://h/1/");
    };
    const std::string exe = "x|3|Velkora.exe\r\n";
    const std::string data = "x|3|data.pak\r\n";
    // The list's MD5 field "x" differs from every signed digest and the comparison still passes:
    // digests are not part of it.
    EXPECT_EQ(CompareSignedNames(sig.Value, listOf(data + exe)), "");
    // The update compares names under case folding, and so does this.
    EXPECT_EQ(CompareSignedNames(sig.Value, listOf("x|3|VELKORA.EXE\r\n" + data)), "");
    struct Case {
        const char* What;
        std::string List;
        const char* Why;
    };
    // A near name such as "data.pak.dll" counts as unsigned rather than matching by prefix, and an
    // empty list fails because signed names go unlisted.
    const Case cases[] = {
        {"a planted name", exe + data + "x|3|version.dll\r\n",
         "\"version.dll\", which the signature"},
        {"a signed name left out", exe, "\"data.pak\", which update.txt does not list"},
        {"a name twice", exe + data + "x|3|velkora.exe\r\n", "\"velkora.exe\" twice"},
        {"a name near a signed one", exe + "x|3|data.pak.dll\r\n", "which the signature"},
        {"an empty list", "", "which update.txt does not list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const std::string why = CompareSignedNames(sig.Value, listOf(c.List));
        EXPECT_NE(why.find(c.Why), std::string::npos) << why;
    }
}

// Keys are 128 hex characters each, decoded to 64 bytes; text whose length is not a multiple of
// 128 or holds any non-hex character yields no keys at all rather than a partial set. The "0f"
// ending the second key becomes its byte 63.
TEST(UpdateSignature, BuiltInKeysAreWholeOrNone) {
    const std::string one(128, '1');
    const std::string two = std::string(126, 'a') + "0f";
    const auto keys = ReadUpdateKeys(one + two);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0][0], 0x11);
    EXPECT_EQ(keys[1][63], 0x0f);
    EXPECT_TRUE(ReadUpdateKeys("").empty());
    EXPECT_TRUE(ReadUpdateKeys(one + "ab").empty());
    EXPECT_TRUE(ReadUpdateKeys(std::string(127, '1') + "g").empty());
}

// The record keeps the release number and the version verbatim, newline included, and no
// ".partial" file may remain after a write.
TEST(InstalledReleaseRecord, WrittenWholeAndReadBack) {
    const testsupport::ScratchFolder scratch;
    const std::string path = (scratch.Path() / "Velkora.release").string();
    EXPECT_FALSE(ReadInstalledRelease(path).has_value()) << "a missing record";
    ASSERT_TRUE(WriteInstalledRelease(path, {9223372036854775807ull, "1.0\n2"}));
    const auto read = ReadInstalledRelease(path);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->Number, 9223372036854775807ull);
    EXPECT_EQ(read->Version, "1.0\n2");
    EXPECT_FALSE(std::filesystem::exists(path + ".partial"));
    // Each body must read as no record: the last carries another file's header, and the first two
    // are malformed under the right header.
    for (const std::string& body : {std::string("velkora-installed-release 1\n2\n12"),
                                    std::string("velkora-installed-release 1\n2\n-10\n"),
                                    std::string("velkora-update-marker 1\n1\n1\n1\nx")}) {
        testsupport::WriteFile(path, body);
        EXPECT_FALSE(ReadInstalledRelease(path).has_value()) << body;
    }
}

} // namespace
} // namespace velkora
