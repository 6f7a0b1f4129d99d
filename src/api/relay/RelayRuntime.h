#pragma once
// The event loops shared by every relay: two threads, each running its own
// io_context. A socket stays on the loop it was given, so its completions
// never hop between threads. Internal to the relay; includes the socket
// library.

#include <asio/io_context.hpp>

#include <atomic>
#include <vector>

namespace tessel {

class RelayRuntime {
public:
    static RelayRuntime& Get();

    // The loop for the next socket: loops are handed out in turn.
    asio::io_context& Next() noexcept;
    // Whether the calling thread is one of the loops' threads.
    static bool OnLoopThread() noexcept;
    bool Running() const noexcept;

    ~RelayRuntime();

private:
    RelayRuntime();
    struct Threads;
    // Never destroyed: sockets of services that live until the process ends
    // must not outlive their io_context at exit.
    std::vector<asio::io_context*> mContexts;
    std::atomic<unsigned> mNext{0};
    Threads* mThreads;
};

} // namespace tessel
