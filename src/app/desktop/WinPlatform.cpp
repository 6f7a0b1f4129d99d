#include "app/desktop/WinPlatform.h"

#include "api/win/shell32.h"
#include "api/win/user32.h"
#include "app/common/Platform.h"

namespace velkora {
namespace {

class WindowsPlatform final : public Platform {
public:
    std::string DesktopFolder() override { return tessel::DesktopFolder(); }
    void ShowErrorBox(const std::string& text) override {
        tessel::MessageBox(nullptr, tessel::Text(text).c_str(), nullptr, tessel::MbIconError);
    }
};

} // namespace

void UseWindowsPlatform() {
    SetPlatform(std::make_shared<WindowsPlatform>());
}

} // namespace velkora
