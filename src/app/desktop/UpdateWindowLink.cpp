#include "app/desktop/UpdateWindowLink.h"

#include "api/ui/TesselLabel.h"
#include "api/ui/TesselProgress.h"
#include "api/ui/TesselView.h"
#include "api/win/user32.h"

namespace velkora {

UpdateWindowLink::UpdateWindowLink(tessel::UIView* view, std::weak_ptr<tessel::UILabel> label,
                                   std::weak_ptr<tessel::UIProgress> progress)
    : mView(view), mLabel(std::move(label)), mProgress(std::move(progress)) {}

void UpdateWindowLink::post(std::function<void()> work) {
    std::lock_guard lock(mLock);
    if (mView != nullptr) {
        mView->Post(std::move(work));
    }
}

void UpdateWindowLink::SetLabel(const std::string& text) {
    // The weak references are locked on the window's thread, so the last
    // reference to an element can only ever drop there.
    post([label = mLabel, text] {
        if (auto alive = label.lock()) {
            alive->SetText(text);
        }
    });
}

void UpdateWindowLink::SetProgress(float fraction) {
    post([progress = mProgress, fraction] {
        if (auto alive = progress.lock()) {
            alive->SetProgress(fraction);
        }
    });
}

void UpdateWindowLink::Close() {
    std::lock_guard lock(mLock);
    if (mView != nullptr) {
        tessel::UIView* view = mView;
        // Posted rather than sent from here: the window's handle is the
        // window thread's to read.
        mView->Post([view] { tessel::PostMessage(view->GetHWND(), tessel::WmClose, 0, 0); });
    }
}

bool UpdateWindowLink::Cut() const {
    std::lock_guard lock(mLock);
    return mView == nullptr;
}

bool UpdateWindowLink::Commit(const std::function<void()>& work) {
    std::lock_guard lock(mLock);
    if (mView == nullptr) {
        return false;
    }
    work();
    return true;
}

void UpdateWindowLink::CutLink() {
    std::lock_guard lock(mLock);
    mView = nullptr;
}

} // namespace velkora
