#include "api/relay/RelayRuntime.h"

#include "api/Thread.h"

#include <asio/executor_work_guard.hpp>

#include <algorithm>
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
    // Every handler is short (a copy, a lookup, a send), so one loop per core
    // keeps all cores busy; at least two so one slow handler cannot stall
    // every relay.
    auto count = std::max(2u, std::thread::hardware_concurrency());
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
