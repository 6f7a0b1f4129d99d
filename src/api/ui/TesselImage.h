#pragma once
// UIImage: a static picture, copied 1:1 from its top-left corner and drawn
// over its own children.

#include <memory>
#include <string>

#include "api/ui/Image.h"
#include "api/ui/TesselElement.h"

namespace tessel {

class UIImage : public UIElement {
public:
    std::shared_ptr<Image> mImage;
    // Stored and copied; drawing does not use it.
    RECT mScalGrid{};
    bool mEnableScalGrid = false;

    void Render(Graphics* g) override;
    // Keeps the picture (the same image) and the scale grid; no callbacks, no children.
    std::shared_ptr<IUIElement> Clone() override;
    UIType GetUIType() override { return UIType::Image; }

    // The size stays: a larger picture shows only its top-left part.
    void SetImage(const std::string& name);
    void EnableScalGrid(bool enable, const RECT& grid);
};

// Sized like the picture; disabled, so the pointer passes through it.
std::shared_ptr<UIImage> CreateUIImage(const std::string& name);

} // namespace tessel
