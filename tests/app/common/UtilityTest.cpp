/*
 * Checks the shared helpers. IsFileExist is tried on present, absent and non-ASCII paths.
 * CheckPanic and ShowError report through a fake platform that records each error text. At compile
 * time, PrintfFormatMatches decides whether a ShowError call with arguments builds.
 */
#include "app/common/Utility.h"

#include "app/common/FakePlatform.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace velkora {
namespace {

using testing::ScopedFakePlatform;

// A folder counts as existing too, and a missing file under a missing folder gives false.
TEST(IsFileExist, FalseOnlyForAPathThatIsNotThere) {
    const testsupport::ScratchFolder scratch;
    const auto& dir = scratch.Path();
    const auto file = dir / "present.txt";
    // The temporary stream is flushed and closed at the end of the statement, so the file is on
    // disk before the checks.
    std::ofstream(file) << "x";
    EXPECT_TRUE(IsFileExist(file.string()));
    EXPECT_TRUE(IsFileExist(dir.string()));
    EXPECT_FALSE(IsFileExist((dir / "absent.txt").string()));
    EXPECT_FALSE(IsFileExist((dir / "absent" / "deeper.txt").string()));
}

TEST(CheckPanic, ShowsTheFailureInFlightAndNothingOtherwise) {
    ScopedFakePlatform platform;
    // With no exception in flight, CheckPanic reports nothing.
    CheckPanic();
    EXPECT_TRUE(platform->Errors().empty());

    // CheckPanic runs inside the catch block, where the exception is still in flight, and each
    // call adds one error text.
    auto caught = [](auto&& thrower) {
        try {
            thrower();
        } catch (...) {
            CheckPanic();
        }
    };
    caught([] { throw std::runtime_error("broken reply"); });
    caught([] { throw tessel::Error::New("relay failed"); });
    // A thrown value with no message of its own still yields some text, which is only checked to
    // be non-empty.
    caught([] { throw 42; });
    const auto errors = platform->Errors();
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0], "broken reply");
    EXPECT_EQ(errors[1], "relay failed");
    EXPECT_FALSE(errors[2].empty());
}

TEST(ShowError, FormatsArgumentsOnlyWhenGiven) {
    ScopedFakePlatform platform;
    // Without arguments the text is shown as it is, so the lone % is not read as a directive.
    ShowError("100% plain");
    ShowError("%s:%d", "host", 27015);
    ShowError(tessel::Error::New("error text"));
    const auto errors = platform->Errors();
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0], "100% plain");
    EXPECT_EQ(errors[1], "host:27015");
    EXPECT_EQ(errors[2], "error text");
}

// The checks that decide whether a ShowError call builds.
static_assert(PrintfFormatMatches<const char*, int>("%s:%d"));
// Flags and widths are accepted: "%3d" and "%-3d" each still consume exactly one int.
static_assert(PrintfFormatMatches<int, int>("%3d / %-3d"));
// %% is a literal percent sign and consumes no argument.
static_assert(PrintfFormatMatches<double>("%.2f%%"));
// Non-ASCII bytes and line breaks in the format are plain text, and only %s consumes the pointer.
static_assert(PrintfFormatMatches<const char*>("无法建立局域网隧道！\r\n\r\n%s"));
// An unsigned short is promoted to int in a variadic call, so %u matches it, and %lld matches long
// long.
static_assert(PrintfFormatMatches<unsigned short, long long>("%u %lld"));
static_assert(!PrintfFormatMatches<std::string>("%s")); // needs c_str()
static_assert(!PrintfFormatMatches<int>("%s"));         // an int read as a pointer
static_assert(!PrintfFormatMatches<const char*>("%d")); // a pointer read as an int
static_assert(!PrintfFormatMatches<int>("%d %d"));      // an argument missing
static_assert(!PrintfFormatMatches<int, int>("%d"));    // an argument left over
static_assert(!PrintfFormatMatches<double>("%d"));
// %n writes through a pointer, so it is refused whatever the argument.
static_assert(!PrintfFormatMatches<int>("%n"));
// A width taken from an extra int argument is refused, even though an int is given.
static_assert(!PrintfFormatMatches<int>("%*d"));
// A format that ends inside a directive is refused, here after the % and after the precision.
static_assert(!PrintfFormatMatches<int>("%")); // cut short
static_assert(!PrintfFormatMatches<int>("%.2"));

// A ShowError call with a format compiles only when the format matches.
template <class... Args>
concept ShowErrorBuilds = requires(Args... args) {
    // When ShowError's constraint rejects the arguments, the requires-expression is false rather
    // than a hard error, so the concept can test that a call builds.
    ShowError("%s:%d", args...);
};
static_assert(ShowErrorBuilds<const char*, int>);

TEST(IsFileExist, KeepsNamesOutsideASCII) {
    const testsupport::ScratchFolder scratch;
    // The folder name mixes a space and Chinese characters. Paths cross to std::string as UTF-8
    // and come back through PathFromUTF8.
    const auto dir = scratch / PathFromUTF8("velkora 张三 copy");
    std::filesystem::create_directories(dir);
    const std::string dst = PathToUTF8(dir / "Velkora.exe");
    // The file is opened through the UTF-8 string turned back into a path, so the check reads the
    // same name that was written.
    std::ofstream(PathFromUTF8(dst), std::ios::binary) << "MZ";
    EXPECT_TRUE(IsFileExist(dst));
    EXPECT_FALSE(IsFileExist(PathToUTF8(dir / "张三.exe")));
}

} // namespace
} // namespace velkora
