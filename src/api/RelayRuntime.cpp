#include "api/RelayRuntime.h"

#include <asio/executor_work_guard.hpp>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace tessel {

namespace {
thread_local bool onLoopThread = false;
}

struct RelayRuntime::Threads {
    asio::executor_work_guard<asio::io_context::executor_type> Work;
    std::vector<std::thread> Pool;
    std::atomic<bool> Running{true};
};

RelayRuntime& RelayRuntime::Get() {
    static RelayRuntime runtime;
    return runtime;
}

RelayRuntime::RelayRuntime()
    : mContext(new asio::io_context()),
      mThreads(new Threads{asio::make_work_guard(*mContext), {}}) {
    // Every handler is short (a copy, a lookup, a send), so one thread per core
    // keeps all cores busy; at least two so a slow handler cannot stall a relay.
    auto count = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) {
        mThreads->Pool.emplace_back([ctx = mContext] {
            onLoopThread = true;
            ctx->run();
        });
    }
}

RelayRuntime::~RelayRuntime() {
    mThreads->Running = false;
    mThreads->Work.reset();
    mContext->stop();
    for (auto& t : mThreads->Pool) {
        if (t.joinable()) {
            t.join();
        }
    }
}

bool RelayRuntime::OnLoopThread() noexcept {
    return onLoopThread;
}

bool RelayRuntime::Running() const noexcept {
    return mThreads->Running.load();
}

} // namespace tessel
