/*
 * Builds the frame that the desktop windows share: a view as large as its background image, with
 * the window names and the start-minimised flag, close and minimise buttons with fixed element
 * ids, and a handler that brings the window forward when another start sends WmShowRunning.
 * CreateWindowChrome returns the parts without click handlers, so each window attaches its own.
 * The caller then adds its own elements and calls FinishWindowChrome last, so the title light is
 * added after them. AddLabel and AddRowColumns create positioned labels inside any element.
 */
#include "app/desktop/WindowChrome.h"

#include "api/ui/TesselButton.h"
#include "api/ui/TesselImage.h"
#include "api/ui/TesselLabel.h"
#include "api/ui/TesselView.h"
#include "api/win/user32.h"

namespace velkora {

WindowChrome CreateWindowChrome(const Application& application) {
    WindowChrome chrome;
    chrome.View = tessel::CreateUIView();
    chrome.View->SetWindowNames({kWindowClassName, application.Name});
    chrome.View->mStartMinimized = application.StartMinimized;
    // The view owns the handler: a weak link, or it would keep itself alive.
    const std::weak_ptr<tessel::UIView> weakView = chrome.View;
    chrome.View->AddMessageListen(WmShowRunning,
                                  [weakView](std::uint32_t, tessel::LPARAM, tessel::WPARAM) {
                                      if (auto view = weakView.lock()) {
                                          tessel::ShowWindow(view->GetHWND(), tessel::SwShowNormal);
                                          // Shown is not in front: the other start
                                          // handed this process the right to come forward.
                                          tessel::SetForegroundWindow(view->GetHWND());
                                      }
                                      // The message counts as handled, with 1, even when the view
                                      // has already gone and nothing was shown.
                                      return tessel::LRESULT{1};
                                  });

    chrome.Background = tessel::CreateUIImage("wind.png");
    chrome.Background->SetPosition(0, 0);
    // The window takes the background image's size, so a different image resizes the window; the
    // button positions below are fixed numbers and do not follow it.
    const tessel::SIZE size = chrome.Background->GetSize();
    chrome.View->SetSize(size.CX, size.CY);
    chrome.View->AddUIElement(chrome.Background);

    chrome.Close = tessel::CreateUIButton("button_close.png");
    chrome.Close->SetPosition(485, 5);
    chrome.Close->SetUIElementID(kCloseButtonID);
    chrome.View->AddUIElement(chrome.Close);
    chrome.Minimize = tessel::CreateUIButton("button_minimize.png");
    chrome.Minimize->SetPosition(453, 5);
    chrome.Minimize->SetUIElementID(kMinimizeButtonID);
    chrome.View->AddUIElement(chrome.Minimize);

    // Made and placed here but not yet added: only FinishWindowChrome adds it, and that call must
    // come after the window's own elements.
    chrome.TitleEffect = tessel::CreateUIImage("wind_effect.png");
    chrome.TitleEffect->SetPosition(6, 6);
    return chrome;
}

void FinishWindowChrome(const WindowChrome& chrome) {
    chrome.View->AddUIElement(chrome.TitleEffect);
}

std::shared_ptr<tessel::UILabel> AddLabel(tessel::UIElement& parent, const std::string& text,
                                          std::int32_t x, std::int32_t y, std::int32_t width,
                                          std::int32_t height, std::uint32_t align) {
    auto label = tessel::CreateUILabel(text);
    label->SetPosition(x, y);
    label->SetSize(width, height);
    label->SetAlign(align);
    parent.AddUIElement(label);
    return label;
}

void AddRowColumns(tessel::UIElement& row, std::initializer_list<RowColumn> columns) {
    for (const RowColumn& column : columns) {
        // Every column sits 5 down from the row's top and is 22 high; only the id, x, width and
        // alignment vary, and an empty list adds nothing.
        AddLabel(row, "", column.X, 5, column.Width, 22, column.Align)->SetUIElementID(column.ID);
    }
}

} // namespace velkora
