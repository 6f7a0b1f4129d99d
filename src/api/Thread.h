#pragma once
// The program's own threads: each one first runs a start step that the
// platform layer sets once at start-up (on Windows it gives back the stack
// pages that Wine's thread start clears). Portable code makes its threads
// with StartThread and never needs to know what the step does.

#include <thread>
#include <utility>

namespace tessel {

using ThreadStartStep = void (*)();

// Set before the first thread is made; nullptr runs nothing.
void SetThreadStartStep(ThreadStartStep step) noexcept;
// What a new thread runs before its work. The step must not throw: it runs
// outside the work's own handling, and a throw there ends the process.
void RunThreadStartStep() noexcept;

// A std::thread whose first act is the start step. Throws std::system_error
// when no thread can be had, as std::thread does.
template <class F> std::thread StartThread(F&& work) {
    return std::thread([work = std::forward<F>(work)]() mutable {
        RunThreadStartStep();
        work();
    });
}

} // namespace tessel
