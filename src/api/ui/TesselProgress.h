#pragma once
// UIProgress: a horizontal bar. Its skin has two rows of equal height, the
// empty track on top and the fill below; the bar paints the upper half of its
// rectangle, filled from the left.

#include <memory>
#include <string>

#include "api/ui/Image.h"
#include "api/ui/TesselElement.h"

namespace tessel {

class UIProgress : public UIElement {
public:
    std::shared_ptr<Image> mSkinImage;
    // Within 0 to 1.
    float mProgress = 0.0f;

    void Render(Graphics* g) override;
    UIType GetUIType() override { return UIType::Progress; }

    // Clamped to 0..1 (NaN counts as 0). Window thread only: a background task
    // hands a new fraction over with UIView::Post.
    void SetProgress(float progress);
    float GetProgress() const;
};

// Sized like the whole skin; disabled.
std::shared_ptr<UIProgress> CreateUIProgress(const std::string& skinName);

} // namespace tessel
