#include "app/common/Platform.h"

#include "app/common/ConsoleText.h"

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
        // Line by line: the text's own line breaks stay, while control
        // characters that came from a server list or a server are escaped.
        std::size_t from = 0;
        for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
            std::cerr << PrintableText(std::string_view(text).substr(from, end - from)) << '\n';
        }
        std::cerr << PrintableText(std::string_view(text).substr(from)) << std::endl;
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
