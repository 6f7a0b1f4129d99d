/*
 * Keeps the process-wide Platform behind a mutex and falls back to a console platform with no
 * desktop folder that writes errors to stderr. GetPlatform returns a copy of the installed pointer
 * or, when none is set, one shared console instance.
 */
#include "app/Platform.h"

#include <atomic>
#include <iostream>
#include <mutex>

namespace velkora {
namespace {

class ConsolePlatform final : public Platform {
public:
    std::string DesktopFolder() override { return {}; }
    void ShowErrorBox(const std::string& text) override {
        // Several status tasks may fail at once; keep their lines whole.
        static std::mutex guard;
        std::lock_guard lock(guard);
        std::cerr << text << std::endl;
    }
};

std::mutex gPlatformGuard;
std::shared_ptr<Platform> gPlatform;

} // namespace

std::shared_ptr<Platform> GetPlatform() {
    static const auto console = std::make_shared<ConsolePlatform>();
    std::lock_guard lock(gPlatformGuard);
    if (gPlatform) {
        return gPlatform;
    }
    return console;
}

void SetPlatform(std::shared_ptr<Platform> platform) {
    std::lock_guard lock(gPlatformGuard);
    gPlatform = std::move(platform);
}

} // namespace velkora
