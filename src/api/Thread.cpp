/*
 * Keeps the start step in an atomic pointer; its release store and acquire load let a new thread
 * see what was set before the step.
 */
#include "api/Thread.h"

#include <atomic>

namespace tessel {

namespace {
std::atomic<ThreadStartStep> startStep{nullptr};
}

void SetThreadStartStep(ThreadStartStep step) noexcept {
    startStep.store(step, std::memory_order_release);
}

void RunThreadStartStep() noexcept {
    if (auto step = startStep.load(std::memory_order_acquire)) {
        step();
    }
}

} // namespace tessel
