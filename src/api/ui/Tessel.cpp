/*
 * Starts GDI+ once per process: the initialiser of a function-local static runs only on the first
 * call.
 */
#include "api/ui/Tessel.h"

#include "api/win/gdiplus.h"

namespace tessel {

void InitTessel() {
    static std::uintptr_t token = 0;
    static const bool started = [] {
        GdiplusStartupInput input{1, nullptr, 0, 0};
        GdiplusStartup(&token, &input, nullptr);
        return true;
    }();
    (void)started;
}

} // namespace tessel
