#pragma once
// How the update task reaches the update window: through this link only,
// never through a reference of its own. The window may go at any moment (the
// player closes it); from then on the task's changes are dropped, it is told
// to stop, and nothing of the window can be kept alive, or destroyed, on the
// task's thread. The window's thread cuts the link before it lets the
// window go.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tessel {
class UIView;
class UILabel;
class UIProgress;
} // namespace tessel

namespace velkora {

class UpdateWindowLink {
public:
    // `view` must stay alive until Cut has returned; the label and the bar are
    // only reached from the window's thread, weakly.
    UpdateWindowLink(tessel::UIView* view, std::weak_ptr<tessel::UILabel> label,
                     std::weak_ptr<tessel::UIProgress> progress);

    // Any thread. Dropped once the link is cut.
    void SetLabel(const std::string& text);
    void SetProgress(float fraction);
    void Close();

    // Any thread: true once the link is cut.
    bool Cut() const;

    // Runs `work` only while the link holds, and holds it while `work` runs.
    bool Commit(const std::function<void()>& work);

    // The window's thread, after its loop has ended: no more posts, and the
    // task stops at its next safe point. Waits for a Commit in progress.
    void CutLink();

private:
    void post(std::function<void()> work);

    mutable std::mutex mLock;
    tessel::UIView* mView; // non-owning; null once cut
    std::weak_ptr<tessel::UILabel> mLabel;
    std::weak_ptr<tessel::UIProgress> mProgress;
};

} // namespace velkora
