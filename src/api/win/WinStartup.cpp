// Binds the Windows libraries while the program's static objects are made,
// before main and before any of Velkora's own logic. Linked as an object into
// Velkora.exe and into the toolkit's tests, so that it cannot be dropped.

#include "api/win/win.h"

namespace {

struct StartupBinding {
    StartupBinding() {
        if (tessel::Error err = tessel::BindWindowsLibraries()) {
            tessel::FailStartup(err);
        }
    }
};

// Priority 101 is the first one open to programs: this object comes before
// every static object of default priority, so none of them can find an empty
// table slot.
__attribute__((init_priority(101))) const StartupBinding startupBinding;

} // namespace
