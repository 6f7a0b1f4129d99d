#include "app/common/Log.h"

#include "api/Thread.h"
#include "app/common/ConsoleText.h"
#include "app/common/FileOps.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace velkora {

std::uint64_t CurrentProcessId() {
#ifdef _WIN32
    return static_cast<std::uint64_t>(_getpid());
#else
    return static_cast<std::uint64_t>(getpid());
#endif
}

namespace {

void appendDigits(std::string& out, long long value, int width) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    if (digits.size() < static_cast<std::size_t>(width)) {
        digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
    }
    out += digits;
}

} // namespace

std::string LogTimestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto day = floor<days>(when);
    const year_month_day date{day};
    const hh_mm_ss time{floor<milliseconds>(when - day)};
    std::string out;
    out.reserve(24);
    appendDigits(out, static_cast<int>(date.year()), 4);
    out += '-';
    appendDigits(out, static_cast<unsigned>(date.month()), 2);
    out += '-';
    appendDigits(out, static_cast<unsigned>(date.day()), 2);
    out += ' ';
    appendDigits(out, time.hours().count(), 2);
    out += ':';
    appendDigits(out, time.minutes().count(), 2);
    out += ':';
    appendDigits(out, time.seconds().count(), 2);
    out += '.';
    appendDigits(out, time.subseconds().count(), 3);
    out += 'Z';
    return out;
}

Log::Log(LogSettings settings) : mSettings(std::move(settings)) {
    const std::uint64_t id = mSettings.ProcessId != 0 ? mSettings.ProcessId : CurrentProcessId();
    mLinePrefix = " [" + std::to_string(id) + "] ";
}

Log::~Log() {
    Close();
}

void Log::Write(std::string_view text) {
    std::string line = LogTimestamp(std::chrono::system_clock::now());
    line += mLinePrefix;
    // Control characters escaped, so that one event stays one line; backslashes
    // kept as they are, so that Windows paths read as the player knows them.
    for (std::size_t from = 0;;) {
        const std::size_t slash = text.find('\\', from);
        line += PrintableText(text.substr(from, slash - from));
        if (slash == std::string_view::npos) {
            break;
        }
        line += '\\';
        from = slash + 1;
    }
    line += '\n';
    {
        std::lock_guard lock(mGuard);
        if (mClosing) {
            return;
        }
        if (mQueue.size() >= mSettings.MaxQueuedLines) {
            ++mDropped;
            return;
        }
        mQueue.push_back(std::move(line));
        ++mQueuedCount;
        startWriter();
    }
    mWake.notify_one();
}

void Log::startWriter() {
    if (mWriterRunning) {
        return;
    }
    // A writer that ended when idle has done its last work under the lock
    // already: joining it here is only waiting for it to return.
    if (mWriter.joinable()) {
        mWriter.join();
    }
    try {
        mWriter = tessel::StartThread([this] { writerLoop(); });
        mWriterRunning = true;
    } catch (const std::system_error&) {
        // No thread to be had: the lines wait for the next one, or for Close.
    }
}

bool Log::WriterRunning() {
    std::lock_guard lock(mGuard);
    return mWriterRunning;
}

void Log::Flush() {
    std::unique_lock lock(mGuard);
    const std::uint64_t target = mQueuedCount;
    // No writer running (none was needed, it ended, or none could be started):
    // nothing more will be written to wait for.
    mWritten.wait(lock, [&] { return mWrittenCount >= target || !mWriterRunning; });
}

void Log::Close() {
    bool writeHere = false;
    {
        std::lock_guard lock(mGuard);
        if (!mClosing) {
            mClosing = true;
            // Without a running writer, what is left (the file still open,
            // lines that found no thread) is finished on this thread.
            writeHere = !mWriterRunning;
        }
    }
    mWake.notify_one();
    if (mWriter.joinable() && mWriter.get_id() != std::this_thread::get_id()) {
        mWriter.join();
    }
    if (writeHere) {
        writerLoop();
    }
}

void Log::writerLoop() {
    std::unique_lock lock(mGuard);
    for (;;) {
        const bool woken = mWake.wait_for(lock, mSettings.WriterIdleTime,
                                          [this] { return mClosing || !mQueue.empty(); });
        if (!woken) {
            mWriterRunning = false;
            mWritten.notify_all();
            return;
        }
        if (mQueue.empty() && mClosing) {
            break;
        }
        std::deque<std::string> batch;
        batch.swap(mQueue);
        const std::uint64_t dropped = std::exchange(mDropped, 0);
        lock.unlock();
        // Opened by its name for every batch, never kept: after the other
        // copy has rolled the file over, these lines go to the new file, not
        // after the other copy's lines in the older one.
        openFile();
        std::error_code missing;
        if (mFile == nullptr && std::filesystem::exists(PathFromUTF8(mSettings.Path), missing) &&
            mOpenWaited < openWaitAllowed()) {
            // Held for a moment by another program (a scanner opens each
            // changed file): the lines wait, in their order, and are tried
            // again a little later.
            const std::chrono::milliseconds pause = openPause();
            mOpenWaited += pause;
            std::this_thread::sleep_for(pause);
            lock.lock();
            for (auto it = mQueue.begin(); it != mQueue.end(); ++it) {
                batch.push_back(std::move(*it));
            }
            mQueue.swap(batch);
            mDropped += dropped;
            continue;
        }
        mOpenWaited = std::chrono::milliseconds(0);
        if (dropped > 0) {
            writeLine(LogTimestamp(std::chrono::system_clock::now()) + mLinePrefix +
                      std::to_string(dropped) + " lines dropped: the log could not keep up\n");
        }
        for (const std::string& line : batch) {
            writeLine(line);
        }
        closeFile();
        lock.lock();
        mWrittenCount += batch.size();
        mWritten.notify_all();
    }
    mWriterRunning = false;
    mWritten.notify_all();
}

std::chrono::milliseconds Log::openWaitAllowed() {
    std::lock_guard lock(mGuard);
    if (!mClosing) {
        return std::chrono::milliseconds(10000);
    }
    // Ending, the program waits for the file a few seconds at most: longer
    // than a scanner's moment, short enough that leaving stays quick. Its
    // own few seconds: the last lines must not find them spent already by
    // a wait that began while the program ran.
    if (!mClosingWaitStarted) {
        mClosingWaitStarted = true;
        mOpenWaited = std::chrono::milliseconds(0);
    }
    return std::chrono::milliseconds(4000);
}

std::chrono::milliseconds Log::openPause() {
    std::lock_guard lock(mGuard);
    return mClosing ? kClosingOpenPause : kOpenPause;
}

void Log::closeFile() {
    if (mFile != nullptr) {
        std::fclose(mFile);
        mFile = nullptr;
    }
}

void Log::openFile() {
    // Shared for renaming and removing: the other copy of the program that
    // writes this log around an update must be able to roll it over. The
    // size is the file's, which both copies write, not what this one wrote.
    mFile = OpenAppend(mSettings.Path);
    mFileBytes = 0;
    if (mFile != nullptr) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(PathFromUTF8(mSettings.Path), ec);
        mFileBytes = ec ? 0 : size;
    }
}

void Log::rollOver() {
    closeFile();
    // Two copies past the limit together: the one that has the lock looks
    // and renames; the other writes on and looks again at its next line.
    // Without it, the second could rename the first one's fresh file over
    // the older lines, between its own look at the size and its rename.
    const std::shared_ptr<void> rolling = TryLock(mSettings.Path + ".rolling");
    if (!rolling) {
        openFile();
        return;
    }
    // The other copy may have rolled it over just now: then the file is a
    // fresh one, smaller than what this copy has seen of it (or not there
    // yet), and renaming it would put its few lines over the older file.
    std::error_code ec;
    const auto size = std::filesystem::file_size(PathFromUTF8(mSettings.Path), ec);
    if (ec || size < mFileBytes) {
        openFile();
        return;
    }
    // One step: the older file is replaced, never removed first, so that a
    // refused rename leaves both files as they were. Tried once, never
    // waited for: the program may be ending.
    if (ReplaceFileOnce(mSettings.Path, mSettings.Path + ".1")) {
        // Refused (another program holds the file without sharing delete):
        // the current file goes on, and the next try is a while later.
        openFile();
        mNextRollOver = mFileBytes + std::max<std::uint64_t>(mSettings.MaxBytes / 4, 1);
        return;
    }
    openFile();
    mNextRollOver = 0;
}

void Log::writeLine(const std::string& line) {
    if (mFileBytes > 0 && mFileBytes + line.size() > mSettings.MaxBytes &&
        mFileBytes >= mNextRollOver) {
        rollOver();
    }
    // Past the hard limit (the file could not be rolled over) the line is dropped.
    const bool room =
        mFileBytes + line.size() <= std::max(mSettings.HardMaxBytes, mSettings.MaxBytes);
    if (room && mFile != nullptr &&
        std::fwrite(line.data(), 1, line.size(), mFile) == line.size()) {
        mFileBytes += line.size();
    }
    if (mSettings.Echo) {
        std::string_view shown(line);
        shown.remove_suffix(1);
        mSettings.Echo(shown);
    }
}

std::shared_ptr<Log> CreateLog(LogSettings settings) {
    return std::make_shared<Log>(std::move(settings));
}

namespace {

std::mutex gProcessLogGuard;
// Never destroyed: tasks still running while the process ends may write.
std::shared_ptr<Log>* gProcessLog = new std::shared_ptr<Log>();

std::shared_ptr<Log> processLog() {
    std::lock_guard lock(gProcessLogGuard);
    return *gProcessLog;
}

} // namespace

void OpenProcessLog(LogSettings settings) {
    auto log = CreateLog(std::move(settings));
    std::shared_ptr<Log> previous;
    {
        std::lock_guard lock(gProcessLogGuard);
        previous = std::exchange(*gProcessLog, std::move(log));
    }
    if (previous) {
        previous->Close();
    }
}

void WriteLog(std::string_view text) {
    if (const auto log = processLog()) {
        log->Write(text);
    }
}

void FlushProcessLog() {
    if (const auto log = processLog()) {
        log->Flush();
    }
}

void CloseProcessLog() {
    if (const auto log = processLog()) {
        log->Close();
    }
}

} // namespace velkora
