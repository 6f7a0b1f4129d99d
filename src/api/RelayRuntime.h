#pragma once
// The event loop shared by every relay: one io_context run by a fixed number
// of threads. Internal to the relay; includes the socket library.

#include <asio/io_context.hpp>

namespace tessel {

class RelayRuntime {
public:
    static RelayRuntime& Get();

    asio::io_context& Context() noexcept { return *mContext; }
    // Whether the calling thread is one of the loop's threads.
    static bool OnLoopThread() noexcept;
    bool Running() const noexcept;

    ~RelayRuntime();

private:
    RelayRuntime();
    struct Threads;
    // Never destroyed: sockets of services that live until the process ends
    // must not outlive their io_context at exit.
    asio::io_context* mContext;
    Threads* mThreads;
};

} // namespace tessel
