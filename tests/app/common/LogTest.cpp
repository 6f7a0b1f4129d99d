#include "app/common/Log.h"

#include "app/common/FileOps.h"

#include "support/ScratchFolder.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

namespace velkora {
namespace {

class LogTest : public ::testing::Test {
protected:
    std::string path() const { return PathToUTF8(mDir / "Velkora.log"); }
    LogSettings settings(std::uint64_t maxBytes = 1024 * 1024) const {
        LogSettings s;
        s.Path = path();
        s.MaxBytes = maxBytes;
        return s;
    }
    std::vector<std::string> lines(const std::string& file) const {
        std::vector<std::string> out;
        std::istringstream in(testsupport::ReadFile(PathFromUTF8(file)));
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }
    // "YYYY-MM-DD hh:mm:ss.mmmZ " in front.
    static bool isStamped(const std::string& line) {
        const std::string shape = "dddd-dd-dd dd:dd:dd.dddZ ";
        if (line.size() < shape.size()) {
            return false;
        }
        for (std::size_t i = 0; i < shape.size(); ++i) {
            const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                            : line[i] == shape[i];
            if (!ok) {
                return false;
            }
        }
        return true;
    }
    // "thread T line N" → {T, N}; {-1, -1} for anything else.
    static std::pair<int, int> threadLine(const std::string& text) {
        int t = -1;
        int n = -1;
        int used = 0;
        if (std::sscanf(text.c_str(), "thread %d line %d%n", &t, &n, &used) != 2 ||
            static_cast<std::size_t>(used) != text.size()) {
            return {-1, -1};
        }
        return {t, n};
    }
    // The text of a line, behind its time and its process.
    static std::string textOf(const std::string& line) {
        const auto close = line.find("] ");
        return close == std::string::npos ? std::string() : line.substr(close + 2);
    }

    // The texts of both files' lines, the older file's first.
    std::vector<std::string> textsOfBothFiles() const {
        std::vector<std::string> texts;
        for (const auto& file : {PathToUTF8(mDir / "Velkora.log.1"), path()}) {
            for (const std::string& line : lines(file)) {
                texts.push_back(textOf(line));
            }
        }
        return texts;
    }
    // One of the two copies of the program that write the log around an
    // update, with a limit of 2000 bytes.
    std::shared_ptr<Log> copyOfTheProgram(std::uint64_t processId) const {
        LogSettings s = settings(2000);
        s.ProcessId = processId;
        return CreateLog(s);
    }
    // The first copy's 30 lines, "a 000" to "a 029": not yet up to the limit.
    void writeTheFirstCopysLines(Log& first) const {
        for (int i = 0; i < 30; ++i) {
            first.Write(FormatPrintf("a %03d", i));
        }
        first.Flush();
        ASSERT_FALSE(std::filesystem::exists(mDir / "Velkora.log.1"));
    }

    const testsupport::ScratchFolder mScratch;
    const std::filesystem::path mDir = mScratch.Path();
};

TEST_F(LogTest, EveryLineCarriesItsTimeAndStaysOneLine) {
    auto log = CreateLog(settings());
    log->Write("start 0.1.0 debug=false");
    log->Write("a name with\na line break\r\nand a \x1b escape");
    log->Write("C:\\users\\张三\\AppData\\Local\\Velkora");
    log->Flush();
    const auto written = lines(path());
    ASSERT_EQ(written.size(), 3u);
    for (const std::string& line : written) {
        EXPECT_TRUE(isStamped(line)) << line;
    }
    EXPECT_EQ(textOf(written[2]), "C:\\users\\张三\\AppData\\Local\\Velkora");
    EXPECT_EQ(textOf(written[0]), "start 0.1.0 debug=false");
    EXPECT_EQ(textOf(written[1]), "a name with\\na line break\\r\\nand a \\x1b escape");
}

TEST_F(LogTest, EveryLineNamesTheProcessThatWroteIt) {
    LogSettings first = settings();
    first.ProcessId = 4242;
    auto log = CreateLog(first);
    log->Write("the old copy");
    log->Close();
    auto own = CreateLog(settings());
    own->Write("this copy");
    own->Close();
    const auto written = lines(path());
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].substr(24), " [4242] the old copy");
    EXPECT_EQ(written[1].substr(24), " [" + std::to_string(CurrentProcessId()) + "] this copy");
}

TEST_F(LogTest, TimestampIsUTCWithMilliseconds) {
    using namespace std::chrono;
    const sys_days day = year{2026} / December / 16;
    EXPECT_EQ(LogTimestamp(day + hours{17} + minutes{4} + seconds{5} + milliseconds{7}),
              "2026-12-16 17:04:05.007Z");
    EXPECT_EQ(LogTimestamp(sys_days{year{1999} / January / 1}), "1999-01-01 00:00:00.000Z");
}

TEST_F(LogTest, AStartAppendsToTheLastRunsLines) {
    testsupport::WriteFile(mDir / "Velkora.log", "earlier run\n");
    auto log = CreateLog(settings());
    log->Write("this run");
    log->Close();
    const auto written = lines(path());
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0], "earlier run");
    EXPECT_EQ(textOf(written[1]), "this run");
}

// Past its limit the file becomes ".1", replacing an older ".1", and nothing
// else is kept: the two files together never exceed twice the limit.
TEST_F(LogTest, RollsOverAtItsLimitKeepingOneOlderFile) {
    testsupport::WriteFile(mDir / "Velkora.log.1", "from long ago\n");
    const std::uint64_t limit = 1000;
    auto log = CreateLog(settings(limit));
    const int count = 60; // about 45 bytes a line: a few roll-overs
    for (int i = 0; i < count; ++i) {
        log->Write(FormatPrintf("line %03d", i));
    }
    log->Close();

    const auto current = lines(path());
    const auto older = lines(path() + ".1");
    ASSERT_FALSE(current.empty());
    ASSERT_FALSE(older.empty());
    EXPECT_LE(std::filesystem::file_size(mDir / "Velkora.log"), limit);
    EXPECT_LE(std::filesystem::file_size(mDir / "Velkora.log.1"), limit);
    EXPECT_FALSE(std::filesystem::exists(mDir / "Velkora.log.2"));
    // The newest lines, in order, end the current file; the older file holds
    // the lines just before them, without a gap.
    EXPECT_EQ(textOf(current.back()), FormatPrintf("line %03d", count - 1));
    const std::vector<std::string> both = textsOfBothFiles();
    const int first = count - static_cast<int>(both.size());
    ASSERT_GT(first, 0) << "the oldest lines must be gone";
    for (std::size_t i = 0; i < both.size(); ++i) {
        EXPECT_EQ(both[i], FormatPrintf("line %03d", first + static_cast<int>(i)));
    }
}

// Threads write at once: every line arrives whole, and each thread's lines
// keep their order, also when the writer ends whenever the queue is empty
// for a moment and the next line starts another. Run under ThreadSanitizer too.
TEST_F(LogTest, ManyThreadsWriteWholeLinesInTheirOrder) {
    for (const auto idle : {std::chrono::milliseconds(2000), std::chrono::milliseconds(0)}) {
        std::filesystem::remove(mDir / "Velkora.log");
        LogSettings s = settings();
        s.WriterIdleTime = idle;
        auto log = CreateLog(s);
        constexpr int kThreads = 8;
        constexpr int kLines = 500;
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&log, t] {
                for (int i = 0; i < kLines; ++i) {
                    log->Write(FormatPrintf("thread %d line %d", t, i));
                }
            });
        }
        for (auto& w : writers) {
            w.join();
        }
        log->Flush();
        const auto written = lines(path());
        ASSERT_EQ(written.size(), static_cast<std::size_t>(kThreads * kLines)) << idle.count();
        std::vector<int> next(kThreads, 0);
        for (const std::string& line : written) {
            const auto [t, n] = threadLine(textOf(line));
            ASSERT_TRUE(isStamped(line) && t >= 0 && t < kThreads) << line;
            EXPECT_EQ(n, next[t]) << line;
            next[t] = n + 1;
        }
    }
}

// No thread waits while nothing is written: none before the first line, and
// the writer ends after each burst; the next line starts another, and Close
// after an ended writer still writes what is left and closes the file.
TEST_F(LogTest, TheWriterEndsWhenIdleAndTheNextLineStartsAnother) {
    LogSettings s = settings();
    s.WriterIdleTime = std::chrono::milliseconds(1);
    auto log = CreateLog(s);
    EXPECT_FALSE(log->WriterRunning()) << "a thread before the first line";
    std::vector<std::string> expected;
    for (int burst = 0; burst < 4; ++burst) {
        for (int i = 0; i < 3; ++i) {
            expected.push_back(FormatPrintf("burst %d line %d", burst, i));
            log->Write(expected.back());
        }
        log->Flush();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (log->WriterRunning() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        ASSERT_FALSE(log->WriterRunning()) << "burst " << burst << ": the writer stayed";
    }
    log->Close();
    EXPECT_FALSE(log->WriterRunning());
    const auto written = lines(path());
    ASSERT_EQ(written.size(), expected.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(textOf(written[i]), expected[i]);
    }
    // Closed: the file can be taken away (Windows refuses while it is open).
    std::error_code ec;
    std::filesystem::rename(path(), path() + ".moved", ec);
    EXPECT_FALSE(ec) << ec.message();
}

TEST_F(LogTest, RollOverUnderManyThreadsLosesNoLineOfTheKeptFiles) {
    auto log = CreateLog(settings(4096));
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&log, t] {
            for (int i = 0; i < 300; ++i) {
                log->Write(FormatPrintf("thread %d line %d", t, i));
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    log->Close();
    for (const std::string& file : {path(), path() + ".1"}) {
        EXPECT_LE(std::filesystem::file_size(PathFromUTF8(file)), 4096u);
        for (const std::string& line : lines(file)) {
            EXPECT_TRUE(isStamped(line) && threadLine(textOf(line)).first >= 0) << line;
        }
    }
}

TEST_F(LogTest, EchoGetsTheSameLinesAndCloseEndsWriting) {
    std::vector<std::string> echoed; // touched by the writer only, read after Close
    LogSettings withEcho = settings();
    withEcho.Echo = [&echoed](std::string_view line) {
        echoed.emplace_back(line);
    };
    auto log = CreateLog(withEcho);
    log->Write("one");
    log->Write("two");
    log->Close();
    log->Write("after the end");
    log->Flush(); // must not wait for a writer that is gone
    const auto written = lines(path());
    EXPECT_EQ(echoed, written);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(textOf(written[1]), "two");
}

TEST_F(LogTest, AFolderThatCannotHoldTheFileLosesLinesButNeverBlocks) {
    LogSettings nowhere = settings();
    nowhere.Path = PathToUTF8(mDir / "missing" / "Velkora.log");
    auto log = CreateLog(nowhere);
    log->Write("nowhere to go");
    log->Flush();
    log->Close();
    EXPECT_FALSE(std::filesystem::exists(mDir / "missing"));
}

} // namespace
} // namespace velkora

namespace velkora {
namespace {

// File operations whose roll-over rename is refused, as when another copy
// of the program holds the log without sharing delete.
class RefusedRollOver {
public:
    RefusedRollOver() : mOld(CurrentFileOperations()) {
        FileOperations refusing = mOld;
        refusing.Replace = [this](const std::string& from, const std::string& to) {
            ++Attempts;
            return tessel::Error::New("renaming " + from + " to " + to + ": refused");
        };
        refusing.ReplaceOnce = refusing.Replace;
        SetFileOperations(refusing);
    }
    ~RefusedRollOver() { SetFileOperations(mOld); }
    RefusedRollOver(const RefusedRollOver&) = delete;
    RefusedRollOver& operator=(const RefusedRollOver&) = delete;
    int Attempts = 0;

private:
    FileOperations mOld;
};

// The log must never lose both files: a refused roll-over keeps writing to
// the current file, never empties it, leaves the older file alone, tries
// again only after the file has grown a while, and stops at the hard limit.
TEST_F(LogTest, ARefusedRollOverKeepsBothFilesAndStopsAtTheHardLimit) {
    testsupport::WriteFile(mDir / "Velkora.log.1", "the older file\n");
    RefusedRollOver refused;
    LogSettings s = settings(1000);
    s.HardMaxBytes = 3000;
    auto log = CreateLog(s);
    const int count = 200; // about 45 bytes a line: far past the hard limit
    for (int i = 0; i < count; ++i) {
        log->Write(FormatPrintf("line %03d", i));
    }
    log->Close();

    EXPECT_EQ(testsupport::ReadFile(mDir / "Velkora.log.1"), "the older file\n");
    const auto current = lines(path());
    ASSERT_FALSE(current.empty());
    EXPECT_EQ(textOf(current.front()), "line 000") << "nothing was emptied";
    for (std::size_t i = 0; i < current.size(); ++i) {
        EXPECT_EQ(textOf(current[i]), FormatPrintf("line %03d", static_cast<int>(i)));
    }
    const auto size = std::filesystem::file_size(mDir / "Velkora.log");
    EXPECT_LE(size, 3000u);
    EXPECT_GT(size, 3000u - 100u) << "written up to the hard limit";
    // One try at 1000 bytes, then one each quarter of the limit until full.
    EXPECT_GE(refused.Attempts, 2);
    EXPECT_LE(refused.Attempts, 10);
}

} // namespace
} // namespace velkora

namespace velkora {
namespace {

// Around an update two copies write one log. A copy keeps no file open
// between its lines, so what it writes after the other copy rolled the file
// over goes to the new file (not after the other copy's lines in the older
// one); the limit is the file's size, both copies' lines counted; and no
// line is lost.
TEST_F(LogTest, TwoCopiesShareOneLogAcrossARollOver) {
    auto a = copyOfTheProgram(111);
    auto b = copyOfTheProgram(222);
    writeTheFirstCopysLines(*a);
    // Its own lines alone would not reach the limit; with the first copy's they do.
    for (int i = 0; i < 30; ++i) {
        b->Write(FormatPrintf("b %03d", i));
    }
    b->Flush();
    ASSERT_TRUE(std::filesystem::exists(mDir / "Velkora.log.1")) << "the file's size counts";
    a->Write("a after the roll-over");
    a->Close();
    b->Close();

    const auto current = lines(path());
    const std::vector<std::string> texts = textsOfBothFiles();
    ASSERT_FALSE(current.empty());
    EXPECT_EQ(textOf(current.back()), "a after the roll-over");
    EXPECT_EQ(texts.size(), 61u) << "no line lost, none twice";
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(std::count(texts.begin(), texts.end(), FormatPrintf("a %03d", i)), 1);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), FormatPrintf("b %03d", i)), 1);
    }
}

// Both copies reach the limit at the same moment: the second one's line comes
// while the first one is between its look at the size and its rename. Only
// the one with the lock renames; the other writes on into the file that then
// becomes ".1". Without the lock the second would rename first, and the first
// would put the second one's fresh file over all the older lines.
TEST_F(LogTest, TwoCopiesRollingOverAtOnceLoseNoLine) {
    auto a = copyOfTheProgram(111);
    auto b = copyOfTheProgram(222);
    writeTheFirstCopysLines(*a);
    const std::string longText(1000, 'x');

    const FileOperations old = CurrentFileOperations();
    FileOperations meanwhile = old;
    bool once = false;
    meanwhile.ReplaceOnce = [&](const std::string& from, const std::string& to) {
        if (!std::exchange(once, true)) {
            b->Write("b during the roll-over " + longText);
            b->Flush();
        }
        return old.ReplaceOnce(from, to);
    };
    SetFileOperations(meanwhile);
    a->Write("a past the limit " + longText);
    a->Flush();
    SetFileOperations(old);
    a->Close();
    b->Close();

    ASSERT_TRUE(once) << "the first copy rolled the file over";
    const std::vector<std::string> texts = textsOfBothFiles();
    EXPECT_EQ(texts.size(), 32u) << "no line lost, none twice";
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(std::count(texts.begin(), texts.end(), FormatPrintf("a %03d", i)), 1) << i;
    }
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "b during the roll-over " + longText), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "a past the limit " + longText), 1);
}

} // namespace
} // namespace velkora
