// Binds the Windows libraries while the program's static objects are made,
// before main and before any of Velkora's own logic, and sets what each of the
// program's threads does first. Linked as an object into Velkora.exe and into
// the toolkit's tests, so that it cannot be dropped.

#include "api/Thread.h"
#include "api/win/StackTrim.h"
#include "api/win/win.h"

namespace {

void trimStack() {
    tessel::TrimThreadStack();
}

struct StartupBinding {
    StartupBinding() {
        if (tessel::Error err = tessel::BindWindowsLibraries()) {
            tessel::FailStartup(err);
        }
        // Wine's thread start clears the stack only after the loader has run a
        // new thread's TLS callbacks, so a thread can trim only from its own
        // work: the main thread here, every other one in its start step.
        tessel::TrimThreadStack();
        tessel::SetThreadStartStep(trimStack);
    }
};

// Priority 101 is the first one open to programs: this object comes before
// every static object of default priority, so none of them can find an empty
// table slot.
__attribute__((init_priority(101))) const StartupBinding startupBinding;

} // namespace
