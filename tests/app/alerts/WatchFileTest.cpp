// The watch file: what it keeps comes back whole, a damaged file is set
// aside and reads as no watches, and a missing one is no watches.

#include "app/alerts/WatchFile.h"

#include "app/common/Utility.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace velkora {
namespace {

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Two watches share one address with different kinds, so watches are kept one by one and not
// merged by address. The third address holds a space, a percent sign and a newline, which the
// format must escape so that each watch stays on its own line.
TEST(WatchFile, KeepsEveryWatchByAddressOddBytesIncluded) {
    testsupport::ScratchFolder folder;
    const std::string path = WatchFilePath(PathToUTF8(folder.Path()), "Velkora");
    const WatchList watches = {{"10.0.0.1:7777", AlertKind::FreeSlot},
                               {"10.0.0.1:7777", AlertKind::BackOnline},
                               {"host with space%\n:1", AlertKind::FreeSlot}};
    // A false result means the write succeeded.
    ASSERT_FALSE(WriteWatchFile(path, watches));
    const WatchFileRead read = ReadWatchFile(path);
    EXPECT_EQ(read.Watches, watches);
    EXPECT_EQ(read.Note, "");
    // The write leaves no ".partial" file beside the watch file.
    EXPECT_FALSE(std::filesystem::exists(folder / "Velkora.watches.partial"));
    // Written again, it is replaced whole.
    ASSERT_FALSE(WriteWatchFile(path, {}));
    // An empty list reads back as empty, so none of the three earlier watches survive the rewrite.
    EXPECT_EQ(ReadWatchFile(path).Watches, WatchList{});
}

// An empty Note is what separates a missing file from a damaged one, which also reads as no
// watches.
TEST(WatchFile, AMissingFileIsNoWatchesAndNoNews) {
    testsupport::ScratchFolder folder;
    const WatchFileRead read = ReadWatchFile(WatchFilePath(PathToUTF8(folder.Path()), "Velkora"));
    EXPECT_TRUE(read.Watches.empty());
    EXPECT_EQ(read.Note, "");
}

TEST(WatchFile, ADamagedFileIsSetAsideAndReadsAsNoWatches) {
    const WatchList one = {{"10.0.0.1:7777", AlertKind::FreeSlot}};
    // The cuts are taken from a real file's text, so they look like a write that stopped partway.
    const std::string whole = FormatWatches(one);
    struct Damage {
        const char* Name;
        std::string Text;
    };
    const Damage damages[] = {
        {"cut before its end line", whole.substr(0, whole.size() - 4)},
        {"cut in a line", whole.substr(0, whole.size() - 9)},
        {"empty", ""},
        {"another file's header", "velkora-update-marker 1\n"},
        {"an unknown watch", "velkora-watches 1\nsoon 10.0.0.1:7777\nend\n"},
        {"a key with a bare space", "velkora-watches 1\nfree a b\nend\n"},
        {"a broken escape", "velkora-watches 1\nfree a%4\nend\n"},
        {"an empty key", "velkora-watches 1\nfree \nend\n"},
        {"bytes after the end", whole + "free 1.2.3.4:5\n"},
    };
    // Each case gets its own folder, so one case's set-aside file cannot be mistaken for the next
    // case's.
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.Name);
        testsupport::ScratchFolder folder;
        const std::string path = WatchFilePath(PathToUTF8(folder.Path()), "Velkora");
        // The text goes straight to the name the reader looks for, without passing through
        // WriteWatchFile.
        writeText(folder / "Velkora.watches", d.Text);
        const WatchFileRead read = ReadWatchFile(path);
        EXPECT_TRUE(read.Watches.empty());
        EXPECT_NE(read.Note.find("damaged"), std::string::npos) << read.Note;
        EXPECT_FALSE(std::filesystem::exists(folder / "Velkora.watches"));
        std::ifstream aside(folder / "Velkora.watches.damaged", std::ios::binary);
        const std::string kept((std::istreambuf_iterator<char>(aside)),
                               std::istreambuf_iterator<char>());
        EXPECT_EQ(kept, d.Text);
    }
}

} // namespace
} // namespace velkora
