#pragma once
// UILabel: one text in the canvas's font and colour, aligned in its rectangle.

#include <cstdint>
#include <memory>
#include <string>

#include "api/ui/Graphics.h"
#include "api/ui/TesselElement.h"

namespace tessel {

class UILabel : public UIElement {
public:
    // UTF-8.
    std::string mText;
    // DrawText format flags, passed through unchanged.
    std::uint32_t mAlign = TextAlignCenter | TextAlignVCenter;

    void Render(Graphics* g) override;
    // Keeps text and alignment; no callbacks, no children.
    std::shared_ptr<IUIElement> Clone() override;
    UIType GetUIType() override { return UIType::Label; }

    // Window thread only: a background task hands a new text over with UIView::Post.
    void SetText(const std::string& text);
    const std::string& GetText() const;
    void SetAlign(std::uint32_t align);
};

// 100 x 25, centred text, disabled.
std::shared_ptr<UILabel> CreateUILabel(const std::string& text);

} // namespace tessel
