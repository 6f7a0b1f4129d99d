/*
 * Builds and draws the progress bar. CreateUIProgress loads the skin and sizes the bar to it.
 * Render paints the track and then a fill whose width follows mProgress. SetProgress keeps that
 * fraction within 0 to 1.
 */
#include "api/ui/TesselProgress.h"

#include "api/ui/Graphics.h"

namespace tessel {

std::shared_ptr<UIProgress> CreateUIProgress(const std::string& skinName) {
    auto progress = std::make_shared<UIProgress>();
    progress->mSkinImage = LoadImageFromAsset(skinName);
    if (progress->mSkinImage) {
        progress->mSize = {progress->mSkinImage->GetWidth(), progress->mSkinImage->GetHeight()};
    }
    return progress;
}

void UIProgress::Render(Graphics* g) {
    if (!mVisible) {
        return;
    }
    if (mSkinImage) {
        const POINT at = GetGlobalPosition();
        // Half the height is one skin row: the track is taken from the top half and the fill from
        // the bottom half, both drawn at the same place.
        const std::int32_t h = mSize.CY / 2;
        const std::int32_t w = mSize.CX;
        g->DrawImageEx(mSkinImage, at.X, at.Y, w, h, 0, 0, w, h);
        // Truncated, so a width of 200 at 0.25 fills 50 pixels, and 0.999 fills 199.
        const auto fill = static_cast<std::int32_t>(static_cast<float>(w) * mProgress);
        g->DrawImageEx(mSkinImage, at.X, at.Y, fill, h, 0, h, fill, h);
    }
    renderChilds(g);
}

void UIProgress::SetProgress(float progress) {
    if (progress >= 1.0f) {
        mProgress = 1.0f;
    } else if (progress > 0.0f) {
        mProgress = progress;
    } else {
        // Also NaN, which would otherwise reach the fill width's conversion.
        mProgress = 0.0f;
    }
}

float UIProgress::GetProgress() const {
    return mProgress;
}

} // namespace tessel
