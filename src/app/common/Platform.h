#pragma once
// The few things the server tunnels need from the desktop: where the user's
// desktop folder is, and a way to put an error in front of the user. The
// program that runs them installs its own with SetPlatform; until then the
// default has no desktop folder and writes errors as lines on stderr, which
// is what the command-line tools want. Tests install fakes.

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
