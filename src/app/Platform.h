#pragma once
// The few things the server tunnels need from the desktop: where the user's
// desktop folder is, and a way to put an error in front of the user. The
// Windows binding layer installs its own at start-up; native tools keep the
// default (no desktop folder, errors as lines on stderr) and tests install fakes.

#include <memory>
#include <string>

namespace velkora {

class Platform {
public:
    virtual ~Platform() = default;
    // The user's desktop folder as UTF-8; empty when it cannot be had.
    virtual std::string DesktopFolder() = 0;
    // Blocks until the user has seen the text (a message box on Windows).
    virtual void ShowErrorBox(const std::string& text) = 0;
};

// The platform in force; the default one until SetPlatform is called. A copy
// of the pointer, so that a platform replaced meanwhile stays alive for the call.
std::shared_ptr<Platform> GetPlatform();
// Set once at start-up, before any task that reports errors runs. Passing
// nullptr puts the default back (tests restore it this way).
void SetPlatform(std::shared_ptr<Platform> platform);

} // namespace velkora
