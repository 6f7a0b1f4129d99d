/*
 * Creates, draws and copies text labels. The canvas draws the text in the element's global
 * rectangle with mAlign's flags, after the children, so the text lies over them.
 */
#include "api/ui/TesselLabel.h"

namespace tessel {

std::shared_ptr<UILabel> CreateUILabel(const std::string& text) {
    auto label = std::make_shared<UILabel>();
    label->mSize = {100, 25};
    label->mText = text;
    return label;
}

void UILabel::Render(Graphics* g) {
    if (!mVisible) {
        return;
    }
    renderChilds(g);
    // Empty text draws nothing, but the children have still been drawn.
    if (mText.empty()) {
        return;
    }
    const POINT at = GetGlobalPosition();
    g->DrawTextAlign(mText, at.X, at.Y, mSize.CX, mSize.CY, mAlign);
}

std::shared_ptr<IUIElement> UILabel::Clone() {
    auto copy = std::make_shared<UILabel>();
    copyFieldsTo(*copy);
    copy->mText = mText;
    copy->mAlign = mAlign;
    return copy;
}

void UILabel::SetText(const std::string& text) {
    mText = text;
}

const std::string& UILabel::GetText() const {
    return mText;
}

void UILabel::SetAlign(std::uint32_t align) {
    mAlign = align;
}

} // namespace tessel
