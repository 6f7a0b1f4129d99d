#pragma once
// Gives back the pages of the calling thread's stack that lie well below
// where it runs now.
//
// Wine's thread start clears almost a megabyte of every new thread's stack
// (the main thread's included), which makes those pages resident for the
// thread's whole life although nothing uses them: about a megabyte per thread
// of a program that sits idle all evening. On Windows a thread has committed
// only the top of its stack when it starts, and this finds nothing to give back.

#include <cstddef>
#include <cstdint>

namespace tessel {

// Stack kept as it is below the caller's frame, for the frames that the
// caller and the system's thread start still run.
inline constexpr std::size_t StackTrimMargin = 64 * 1024;

// Releases the committed stack below the caller's frame (less the margin)
// down to the stack's limit; the pages come back as zeros when the stack
// grows into them again. Returns the bytes given back: 0 when there were
// none or the binding is not ready yet.
std::size_t TrimThreadStack();

// The lowest address of the calling thread's stack that is committed.
std::uintptr_t ThreadStackLimit();

} // namespace tessel
