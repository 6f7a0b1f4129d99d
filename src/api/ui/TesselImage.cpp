/*
 * Builds, draws and copies picture elements. CreateUIImage loads an asset and sizes the element to
 * it. Render draws the children, then copies the picture's top-left mSize region unscaled. Clone
 * copies fields, the picture and the grid only.
 */
#include "api/ui/TesselImage.h"

#include "api/ui/Graphics.h"

namespace tessel {

std::shared_ptr<UIImage> CreateUIImage(const std::string& name) {
    auto image = std::make_shared<UIImage>();
    image->mImage = LoadImageFromAsset(name);
    if (image->mImage) {
        // When loading yields no picture the size stays zero.
        image->mSize = {image->mImage->GetWidth(), image->mImage->GetHeight()};
    }
    return image;
}

void UIImage::Render(Graphics* g) {
    if (!mVisible) {
        return;
    }
    // The picture lies over the children, unlike every other widget.
    renderChilds(g);
    if (mImage) {
        const POINT at = GetGlobalPosition();
        // The source rectangle equals the destination size, so nothing is stretched.
        g->DrawImageEx(mImage, at.X, at.Y, mSize.CX, mSize.CY, 0, 0, mSize.CX, mSize.CY);
    }
}

std::shared_ptr<IUIElement> UIImage::Clone() {
    auto copy = std::make_shared<UIImage>();
    copyFieldsTo(*copy);
    copy->mImage = mImage;
    copy->mScalGrid = mScalGrid;
    copy->mEnableScalGrid = mEnableScalGrid;
    return copy;
}

void UIImage::SetImage(const std::string& name) {
    mImage = LoadImageFromAsset(name);
}

void UIImage::EnableScalGrid(bool enable, const RECT& grid) {
    mEnableScalGrid = enable;
    mScalGrid = grid;
}

} // namespace tessel
