#pragma once
// The application interface the toolkit runs, and the call that runs it on the
// thread that will own every window.

#include <memory>

#include "api/Error.h"

namespace tessel {

class Application {
public:
    virtual ~Application() = default;
    virtual Error Run() = 0;
};

// Pins the calling thread as the UI thread, starts the toolkit (InitTessel)
// and runs the application there. Run's result is not looked at: when this
// returns, the program is meant to end.
void LaunchApplication(const std::shared_ptr<Application>& application);

// True on the thread LaunchApplication pinned (false before it ran).
bool IsUIThread();

} // namespace tessel
