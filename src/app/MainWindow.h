#pragma once
// The server list window: the program's one lasting window.

#include <memory>

#include "api/Error.h"
#include "app/Application.h"

namespace velkora {

class MainWindow {
public:
    explicit MainWindow(std::shared_ptr<Application> application)
        : mApplication(std::move(application)) {}

    // Builds the window, opens the tunnels and runs it; returns when it has closed.
    tessel::Error Run();

private:
    std::shared_ptr<Application> mApplication;
};

std::shared_ptr<MainWindow> CreateMainWindow(std::shared_ptr<Application> application);

} // namespace velkora
