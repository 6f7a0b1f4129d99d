/*
 * Pins the launching thread as the UI thread before starting the toolkit and running the
 * application; IsUIThread compares the caller with that thread.
 */
#include "api/ui/API.h"

#include <atomic>
#include <thread>

#include "api/ui/Tessel.h"

namespace tessel {
namespace {

// A default thread id matches no running thread, which is why IsUIThread is false until
// LaunchApplication stores one.
std::atomic<std::thread::id> gUIThread{};

} // namespace

void LaunchApplication(const std::shared_ptr<Application>& application) {
    gUIThread.store(std::this_thread::get_id());
    InitTessel();
    if (application) {
        (void)application->Run();
    }
}

bool IsUIThread() {
    return gUIThread.load() == std::this_thread::get_id();
}

} // namespace tessel
