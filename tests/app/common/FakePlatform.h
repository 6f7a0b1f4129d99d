#pragma once
// A platform for tests: a chosen desktop folder, and error boxes collected
// instead of shown. Installed for the lifetime of the object.

#include "app/common/Platform.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velkora::testing {

class FakePlatform final : public Platform {
public:
    std::string Desktop;

    std::string DesktopFolder() override { return Desktop; }
    void ShowErrorBox(const std::string& text) override {
        std::unique_lock lock(mGuard);
        mErrors.push_back(text);
        mCond.notify_all();
        // Like a message box, held open until the test closes it.
        mCond.wait(lock, [this] { return !mHoldBoxes; });
    }
    // Boxes shown from now on stay open until CloseBoxes.
    void HoldBoxes() {
        std::lock_guard lock(mGuard);
        mHoldBoxes = true;
    }
    void CloseBoxes() {
        std::lock_guard lock(mGuard);
        mHoldBoxes = false;
        mCond.notify_all();
    }
    // Waits until `count` boxes have been shown; false at the deadline.
    bool WaitForErrors(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mGuard);
        return mCond.wait_for(lock, timeout, [&] { return mErrors.size() >= count; });
    }
    std::vector<std::string> Errors() const {
        std::lock_guard lock(mGuard);
        return mErrors;
    }

private:
    mutable std::mutex mGuard;
    std::condition_variable mCond;
    std::vector<std::string> mErrors;
    bool mHoldBoxes = false;
};

// Installs a FakePlatform and puts the default back when it goes.
class ScopedFakePlatform {
public:
    ScopedFakePlatform() : mFake(std::make_shared<FakePlatform>()) { SetPlatform(mFake); }
    ~ScopedFakePlatform() { SetPlatform(nullptr); }
    FakePlatform* operator->() const { return mFake.get(); }
    FakePlatform& operator*() const { return *mFake; }

private:
    std::shared_ptr<FakePlatform> mFake;
};

} // namespace velkora::testing
