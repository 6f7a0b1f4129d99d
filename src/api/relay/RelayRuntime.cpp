#include "api/relay/RelayRuntime.h"

#include "api/Thread.h"

#include <asio/executor_work_guard.hpp>

#include <thread>

namespace tessel {

namespace {
thread_local bool onLoopThread = false;
}

struct RelayRuntime::Threads {
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> Work;
    std::vector<std::thread> Pool;
    std::atomic<bool> Running{true};
};

RelayRuntime& RelayRuntime::Get() {
    static RelayRuntime runtime;
    return runtime;
}

RelayRuntime::RelayRuntime() : mThreads(new Threads) {
    // Two loops: one slow handler cannot stall every relay, and a relay keeps
    // to one loop anyway, so more loops add threads, not speed, for what a
    // desktop relays (one game and its server browser, a few hundred datagrams
    // a second against tens of thousands a loop can carry). Threads are not
    // free: on Windows each loop that holds a session also gets a timer thread
    // from Asio, and under Wine that thread keeps about a megabyte.
    constexpr unsigned count = 2;
    for (unsigned i = 0; i < count; ++i) {
        auto* ctx = new asio::io_context(1);
        mContexts.push_back(ctx);
        mThreads->Work.push_back(asio::make_work_guard(*ctx));
        mThreads->Pool.push_back(StartThread([ctx] {
            onLoopThread = true;
            ctx->run();
        }));
    }
}

RelayRuntime::~RelayRuntime() {
    mThreads->Running = false;
    for (auto& w : mThreads->Work) {
        w.reset();
    }
    for (auto* ctx : mContexts) {
        ctx->stop();
    }
    for (auto& t : mThreads->Pool) {
        if (t.joinable()) {
            t.join();
        }
    }
}

asio::io_context& RelayRuntime::Next() noexcept {
    return *mContexts[mNext.fetch_add(1, std::memory_order_relaxed) % mContexts.size()];
}

bool RelayRuntime::OnLoopThread() noexcept {
    return onLoopThread;
}

bool RelayRuntime::Running() const noexcept {
    return mThreads->Running.load();
}

} // namespace tessel
