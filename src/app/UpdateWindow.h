#pragma once
// The window that brings the program up to date before the main window opens.

#include <memory>

#include "api/Error.h"
#include "app/Application.h"

namespace velkora {

class UpdateWindow {
public:
    explicit UpdateWindow(std::shared_ptr<Application> application)
        : mApplication(std::move(application)) {}

    // None, or ErrNeedRestart when the program's executable was replaced.
    tessel::Error Run();

private:
    std::shared_ptr<Application> mApplication;
};

std::shared_ptr<UpdateWindow> CreateUpdateWindow(std::shared_ptr<Application> application);

} // namespace velkora
