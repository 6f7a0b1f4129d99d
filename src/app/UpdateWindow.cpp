#include "app/UpdateWindow.h"

namespace velkora {

// No update source yet: the check finds nothing to do and the main window follows.
tessel::Error UpdateWindow::Run() {
    return {};
}

std::shared_ptr<UpdateWindow> CreateUpdateWindow(std::shared_ptr<Application> application) {
    return std::make_shared<UpdateWindow>(std::move(application));
}

} // namespace velkora
