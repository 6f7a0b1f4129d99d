#include "api/win/StackTrim.h"

#include "api/win/kernel32Procs.h"

namespace tessel {

std::uintptr_t ThreadStackLimit() {
    // The thread's block is at gs:0x30. NtCurrentTeb reads it the same way,
    // but through a zero-length array that the compiler's bounds check rejects.
    const NT_TIB* tib = nullptr;
    asm("movq %%gs:0x30, %0" : "=r"(tib));
    return reinterpret_cast<std::uintptr_t>(tib->StackLimit);
}

std::size_t TrimThreadStack() {
    auto reset = kernel32::Procs().VirtualAlloc;
    if (reset == nullptr) {
        return 0; // a thread started before the binding: nothing to call yet
    }
    constexpr std::uintptr_t page = 4096;
    const std::uintptr_t low = ThreadStackLimit();
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) & ~(page - 1);
    if (here < low + StackTrimMargin + page) {
        return 0;
    }
    const std::uintptr_t top = here - StackTrimMargin;
    // Below the frame nothing lives (x64 code keeps nothing under its stack
    // pointer), so the contents may go; the pages stay committed, which keeps
    // the stack's growth and its guard page as they were.
    if (reset(reinterpret_cast<void*>(low), top - low, MEM_RESET, PAGE_READWRITE) == nullptr) {
        return 0;
    }
    return top - low;
}

} // namespace tessel
