#pragma once
// The diagnostics log a player can send: one UTF-8 line per event, each with
// its time. Writing a line only queues it; one writer thread per log puts the
// lines in the file, so the window's thread never waits for the disk, and any
// thread may write. The writer starts with the first line and ends once it
// has had nothing to write for a while: a program that runs all evening
// keeps no idle thread (and its stack) for a log that is written at start.
// The file is bounded: past its limit it becomes "<name>.1" (replacing an
// older one) and a fresh file starts. Around an update two copies of the
// program write one log: each line names the process that wrote it, each
// batch of lines is written to the file then under the name (opened so that
// the other copy may rename it meanwhile), the limit is the file's size, and
// a roll-over is tried once, never waited for: refused, it keeps the current
// file (up to a hard limit) instead of losing it. Only the copy that has the
// roll-over lock (TryLock) looks at the size and renames; the other writes on.

#include "app/common/Utility.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace velkora {

struct LogSettings {
    std::string Path; // UTF-8
    std::uint64_t MaxBytes = 1024 * 1024;
    // A file that could not be rolled over grows up to this many bytes; the
    // lines past it are dropped. Never truncated: it holds what went wrong.
    std::uint64_t HardMaxBytes = 4 * 1024 * 1024;
    // Written in brackets after each line's time; the calling process's id
    // when 0.
    std::uint64_t ProcessId = 0;
    // Lines waiting for the writer beyond this many are dropped (and counted
    // in the next line that is written): a stuck disk must not eat memory.
    std::size_t MaxQueuedLines = 10000;
    // Also gets every line as written (the debug console); runs on the writer.
    std::function<void(std::string_view line)> Echo;
    // How long the writer waits for more lines before it ends.
    std::chrono::milliseconds WriterIdleTime{2000};
};

class Log {
public:
    explicit Log(LogSettings settings);
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Queues one line stamped with the current time; never waits for the file.
    // Line breaks and control characters in `text` are escaped, so that one
    // event stays one line.
    void Write(std::string_view text);
    // Returns when every line queued before the call is in the file.
    void Flush();
    // Writes what is queued and stops the writer; later lines are dropped.
    void Close();
    // Whether a writer thread runs now (it ends when idle, see above).
    bool WriterRunning();

private:
    // With mGuard held: a writer for the queued lines, unless one runs.
    void startWriter();
    void writerLoop();
    void writeLine(const std::string& line);
    void openFile();
    void closeFile();
    // How long lines may wait for the file, and the pause between tries.
    std::chrono::milliseconds openWaitAllowed();
    std::chrono::milliseconds openPause();
    void rollOver();

    LogSettings mSettings;
    std::mutex mGuard;
    std::condition_variable mWake;
    std::condition_variable mWritten;
    std::deque<std::string> mQueue;
    std::uint64_t mQueuedCount = 0;  // lines ever queued
    std::uint64_t mWrittenCount = 0; // lines ever taken by the writer and written
    std::uint64_t mDropped = 0;
    bool mClosing = false;
    bool mWriterRunning = false;
    std::thread mWriter;
    // The writer thread's only, open while it writes a batch; writers follow
    // one another, never overlap.
    std::FILE* mFile = nullptr;
    std::uint64_t mFileBytes = 0;
    // After a refused roll-over, the size at which the next one is tried:
    // one refusal must not cost a retry wait for every line.
    std::uint64_t mNextRollOver = 0;
    std::string mLinePrefix; // " [pid] "
    // Time spent waiting on opens refused in a row (the writer thread's
    // only), and the pause after each: longer while running, short when
    // ending, so that an ending copy takes the file in the moment a scanner
    // lets go, before the other copy's lines make it look again.
    std::chrono::milliseconds mOpenWaited{0};
    bool mClosingWaitStarted = false;
    static constexpr std::chrono::milliseconds kOpenPause{100};
    static constexpr std::chrono::milliseconds kClosingOpenPause{10};
};

std::shared_ptr<Log> CreateLog(LogSettings settings);

// The process's log. Until OpenProcessLog, lines go nowhere (the tools have no
// log); the program opens it once it knows its install folder.
void OpenProcessLog(LogSettings settings);
void WriteLog(std::string_view text);
template <class... Args>
requires(sizeof...(Args) > 0) void WriteLog(PrintfFormat<std::type_identity_t<Args>...> format,
                                            Args... args) {
    WriteLog(std::string_view(FormatPrintf(format.Text, args...)));
}
// Returns when every line written so far is in the process's log's file.
void FlushProcessLog();
// Writes out and closes the process's log: the last step before the process ends.
void CloseProcessLog();

// The calling process's id.
std::uint64_t CurrentProcessId();

// "2026-12-16 17:40:01.123Z": UTC, so lines sent from anywhere compare.
std::string LogTimestamp(std::chrono::system_clock::time_point when);

} // namespace velkora
