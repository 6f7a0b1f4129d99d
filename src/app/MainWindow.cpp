/*
 * CreateMainWindow makes a shared MainWindow that keeps the application; Run returns an empty
 * Error straight away.
 */
#include "app/MainWindow.h"

namespace velkora {

tessel::Error MainWindow::Run() {
    return {};
}

std::shared_ptr<MainWindow> CreateMainWindow(std::shared_ptr<Application> application) {
    return std::make_shared<MainWindow>(std::move(application));
}

} // namespace velkora
