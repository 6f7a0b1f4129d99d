// The update window under Wine: its layout and handlers, and whole runs of
// the window with its task against the local nginx that run-http-tests.sh
// starts (UPDATE_HTTP, and VELKORA_TEST_TREE: the folder it serves).
#include "api/win/WindowsSdk.h"

#include "app/desktop/UpdateWindow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/TestFiles.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "VelkoraAssets.h"
#include "api/ui/Image.h"
#include "api/ui/TesselButton.h"
#include "api/ui/TesselEvent.h"
#include "api/ui/TesselImage.h"
#include "api/ui/TesselLabel.h"
#include "api/ui/TesselProgress.h"
#include "api/ui/TesselView.h"
#include "api/win/bcrypt.h"
#include "api/win/user32Procs.h"
#include "app/desktop/UpdateWindowLink.h"
#include "app/update/UpdateDownload.h"
#include "app/update/UpdateManifest.h"
#include "app/update/UpdateSignature.h"
#include "app/update/UpdateTask.h"
#include "support/ProcSwap.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The public halves of the build's test keys, which the test server's
// releases are signed with, as a build with them built in holds them.
std::string testKeys() {
    std::ifstream file(fs::path(env("VELKORA_TEST_KEY_DIR")) / "public-keys.txt");
    std::string keys;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty() && line[0] != '#') {
            keys += line;
        }
    }
    return keys;
}

// Signs `part` as velkora-publish does, with the build's first test key:
// its private half reaches the test as X, Y and d in hex
// (VELKORA_TEST_SIGNING_KEY, made by run-http-tests.sh from key-1.pem).
ReleaseSignatureBytes signPart(const std::string& part) {
    const std::string hex = env("VELKORA_TEST_SIGNING_KEY");
    ReleaseSignatureBytes signature{};
    if (hex.size() != 192) {
        ADD_FAILURE() << "VELKORA_TEST_SIGNING_KEY holds no P-256 key pair";
        return signature;
    }
    std::vector<unsigned char> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 96);
    auto* header = reinterpret_cast<BCRYPT_ECCKEY_BLOB*>(blob.data());
    header->dwMagic = BCRYPT_ECDSA_PRIVATE_P256_MAGIC;
    header->cbKey = 32;
    for (std::size_t i = 0; i < 96; ++i) {
        blob[sizeof(BCRYPT_ECCKEY_BLOB) + i] =
            static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    tessel::SHA256Hash hash;
    EXPECT_TRUE(hash.Update(part.data(), part.size()));
    auto digest = hash.Finish();
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_KEY_HANDLE key = nullptr;
    ULONG written = 0;
    const bool signedPart =
        digest &&
        BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) == 0 &&
        BCryptImportKeyPair(algorithm, nullptr, BCRYPT_ECCPRIVATE_BLOB, &key, blob.data(),
                            static_cast<ULONG>(blob.size()), 0) == 0 &&
        BCryptSignHash(key, nullptr, digest->data(), static_cast<ULONG>(digest->size()),
                       signature.data(), static_cast<ULONG>(signature.size()), &written, 0) == 0 &&
        written == signature.size();
    EXPECT_TRUE(signedPart) << "the platform could not sign with the test key";
    if (key != nullptr) {
        BCryptDestroyKey(key);
    }
    if (algorithm != nullptr) {
        BCryptCloseAlgorithmProvider(algorithm, 0);
    }
    return signature;
}

void loadImages() {
    static const bool loaded = [] {
        for (const auto& asset : BuiltinImages()) {
            tessel::PreloadImageFromMemory(asset.Name, asset.Data);
        }
        return true;
    }();
    (void)loaded;
}

using testsupport::ReadFile;
using testsupport::WriteFile;

// The task's only way to the window: once the window's thread has cut it,
// nothing more is posted, the task is told to stop and the swap is refused;
// and it never keeps an element alive, so none can be destroyed on the task.
TEST(UpdateWindowLink, HoldsNothingAndRefusesEverythingOnceCut) {
    auto view = tessel::CreateUIView();
    auto label = tessel::CreateUILabel("正在检查更新...");
    auto link =
        std::make_shared<UpdateWindowLink>(view.get(), label, std::weak_ptr<tessel::UIProgress>());
    link->SetLabel("posted while the window is there");
    EXPECT_FALSE(link->Cut());
    bool swapped = false;
    EXPECT_TRUE(link->Commit([&] { swapped = true; }));
    EXPECT_TRUE(swapped);

    const std::weak_ptr<tessel::UILabel> weakLabel = label;
    label.reset();
    EXPECT_TRUE(weakLabel.expired()) << "a posted change kept the label alive";

    link->CutLink();
    EXPECT_TRUE(link->Cut());
    swapped = false;
    EXPECT_FALSE(link->Commit([&] { swapped = true; }));
    EXPECT_FALSE(swapped);
    // From another thread, as the task calls it: dropped, no crash.
    std::thread([link] {
        link->SetLabel("after the window has gone");
        link->SetProgress(0.5f);
        link->Close();
    }).join();
    const std::weak_ptr<tessel::UIView> weakView = view;
    view.reset();
    EXPECT_TRUE(weakView.expired());
}

TEST(UpdateWindowLayout, ElementsWhereTheyBelong) {
    loadImages();
    auto app = CreateApplication("Velkora", "https://update.velkora.invalid/velkora/version.txt");
    UpdateWindow window(app);
    window.build();
    const auto& childs = window.mView->mChilds;
    ASSERT_EQ(childs.size(), 5u);
    EXPECT_EQ(childs[0], window.mBackground);
    EXPECT_EQ(childs[1], window.mCloseButton);
    EXPECT_EQ(childs[2], window.mMinimizeButton);
    EXPECT_EQ(childs[3], window.mProgress);
    EXPECT_EQ(childs[4], window.mTitleEffect);
    // The window takes the background's size, and the bar sits centred in it.
    const tessel::SIZE background = window.mBackground->GetSize();
    EXPECT_EQ(window.mView->mWndSize.CX, background.CX);
    EXPECT_EQ(window.mView->mWndSize.CY, background.CY);
    EXPECT_EQ(window.mProgress->GetPosition().X * 2 + window.mProgress->GetSize().CX,
              background.CX);
    ASSERT_EQ(window.mProgress->mChilds.size(), 1u);
    EXPECT_EQ(window.mProgress->mChilds[0], window.mLabel);
    EXPECT_EQ(window.mLabel->GetText(), "正在检查更新...");
    EXPECT_EQ(window.mLabel->mAlign, 5u);
    EXPECT_FLOAT_EQ(window.mProgress->GetProgress(), 1.0f);
}

// What the handlers ask of the platform.
struct Calls {
    int MessageBoxes = 0;
    std::wstring Text;
    std::wstring Caption;
    UINT Type = 0;
    int Answer = IDCANCEL;
    std::vector<UINT> Posted;
    std::vector<int> Shown;
    std::vector<HWND> Foreground;
};
Calls* gCalls = nullptr;

int WINAPI fakeMessageBox(HWND, LPCWSTR text, LPCWSTR caption, UINT type) {
    ++gCalls->MessageBoxes;
    gCalls->Text = text;
    gCalls->Caption = caption;
    gCalls->Type = type;
    return gCalls->Answer;
}
BOOL WINAPI fakePostMessage(HWND, UINT message, WPARAM, LPARAM) {
    gCalls->Posted.push_back(message);
    return TRUE;
}
BOOL WINAPI fakeShowWindow(HWND, int command) {
    gCalls->Shown.push_back(command);
    return TRUE;
}
BOOL WINAPI fakeSetForegroundWindow(HWND wnd) {
    gCalls->Foreground.push_back(wnd);
    return TRUE;
}
::POINT gCursor{};
BOOL WINAPI fakeCursorPos(::POINT* pt) {
    *pt = gCursor;
    return TRUE;
}

TEST(UpdateWindowLayout, CloseAsksFirstMinimiseAndMessage1040Show) {
    loadImages();
    UpdateWindow window(CreateApplication("Velkora", "https://x.invalid/version.txt"));
    window.build();
    Calls calls;
    gCalls = &calls;
    auto& procs = tessel::user32::Procs();
    ProcSwap box(procs.MessageBoxW, &fakeMessageBox);
    ProcSwap post(procs.PostMessageW, &fakePostMessage);
    ProcSwap show(procs.ShowWindow, &fakeShowWindow);
    ProcSwap foreground(procs.SetForegroundWindow, &fakeSetForegroundWindow);

    // The pointer pressed and released at a point of the (hidden) window.
    ASSERT_TRUE(window.mView->initWindow());
    // A miss would start the platform's drag loop instead of failing.
    window.mView->EnableWindMove(false);
    ProcSwap cursor(procs.GetCursorPos, &fakeCursorPos);
    const auto clickAt = [&](std::int32_t x, std::int32_t y) {
        gCursor = {window.mView->mWndRect.Left + x, window.mView->mWndRect.Top + y};
        for (const UINT message : {WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONUP}) {
            tessel::UIView::onWindowProc(window.mView->GetHWND(), message, 0, 0);
        }
    };
    const std::int32_t width = window.mView->mWndSize.CX;
    clickAt(width - 21, 14); // the close button's cross; cancelled: nothing posted
    EXPECT_EQ(calls.MessageBoxes, 1);
    EXPECT_EQ(calls.Text, L"当前正在检查更新，是否停止并退出？");
    EXPECT_EQ(calls.Caption, L"提示");
    EXPECT_EQ(calls.Type, 0x21u);
    EXPECT_TRUE(calls.Posted.empty());
    EXPECT_FALSE(window.StoppedByPlayer());
    calls.Answer = IDOK;
    clickAt(width - 21, 14);
    EXPECT_THAT(calls.Posted, testing::ElementsAre(16u));
    EXPECT_TRUE(window.StoppedByPlayer()) << "confirmed: the program leaves, no main window";

    clickAt(width - 53, 14); // the minimise button's bar
    EXPECT_THAT(calls.Shown, testing::ElementsAre(SW_MINIMIZE));
    const auto& listen = window.mView->mMsgListenMap;
    ASSERT_EQ(listen.count(1040), 1u);
    EXPECT_EQ(listen.at(1040)(1040, 0, 0), 1);
    EXPECT_THAT(calls.Shown, testing::ElementsAre(SW_MINIMIZE, SW_SHOWNORMAL));
    // Shown, and in front of the player's other windows.
    EXPECT_THAT(calls.Foreground, testing::ElementsAre(window.mView->GetHWND()));
    gCalls = nullptr;
}

// Whole runs: the window, its task, WinHTTP, BCrypt and the file moves.
class UpdateWindowRun : public testing::Test {
protected:
    void SetUp() override {
        if (env("UPDATE_HTTP").empty()) {
            GTEST_SKIP() << "run through run-http-tests.sh, which starts the server";
        }
        loadImages();
        mName = testing::UnitTest::GetInstance()->current_test_info()->name();
        mSite = fs::path(env("VELKORA_TEST_TREE")) / mName;
        mRoot = fs::path(env("VELKORA_TEST_SCRATCH")) / ("install-" + mName);
        fs::create_directories(mRoot);
        mApp = CreateApplication("Velkora", env("UPDATE_HTTP") + "/" + mName + "/version.txt");
        mApp->RootDirectory = mRoot.string();
        mApp->LaunchPath = (mRoot / "Velkora.exe").string();
        mApp->UpdateKeys = testKeys();
        WriteFile(mRoot / "Velkora.exe", "old program");
    }

    // Publishes `files` (name → body) as `version`, with any extra list
    // lines, signed as release 1 (each test installs into a folder of its
    // own). Every name the list holds is signed with the body the server has
    // for it, or with `signedAs`'s where the test gives one.
    void publish(const std::string& version, const std::map<std::string, std::string>& files,
                 const std::string& extra = "",
                 const std::map<std::string, std::string>& signedAs = {}) {
        WriteFile(mSite / "version.txt", version);
        std::string list;
        for (const auto& [name, body] : files) {
            WriteFile(mSite / version / name, body);
            list += GetFileMD5((mSite / version / name).string()) + "|" +
                    std::to_string(body.size()) + "|" + name + "\r\n";
        }
        WriteFile(mSite / version / "update.txt", list + extra);
        std::vector<SignedFile> signedFiles;
        for (const UpdateFileInfo& listed : ReadUpdateFileList(list + extra, "").Files) {
            const auto given = signedAs.find(listed.FileName);
            const fs::path served = mSite / version / listed.FileName;
            const std::string body = given != signedAs.end()       ? given->second
                                     : fs::is_regular_file(served) ? ReadFile(served)
                                                                   : std::string();
            WriteFile(mSite / "body.tmp", body);
            signedFiles.push_back({listed.FileName, static_cast<std::int64_t>(body.size()),
                                   GetFileSHA256((mSite / "body.tmp").string())});
        }
        fs::remove(mSite / "body.tmp");
        const std::string part = WriteSignedPart(version, 1, signedFiles);
        WriteFile(mSite / version / kSignatureFileName, part + WriteSignatureLine(signPart(part)));
    }

    tessel::Error run() {
        mWindow = CreateUpdateWindow(mApp);
        // The watched restart starts the new program; these programs are
        // stand-ins that cannot run.
        mWindow->mRestart = [this] {
            ++mRestarts;
        };
        return mWindow->Run();
    }

    std::string mName;
    fs::path mSite;
    fs::path mRoot;
    std::shared_ptr<Application> mApp;
    std::shared_ptr<UpdateWindow> mWindow;
    std::atomic<int> mRestarts{0};
};

TEST_F(UpdateWindowRun, NothingToUpdate) {
    publish("1.0.1", {{"Velkora.exe", "old program"}});
    EXPECT_FALSE(run());
    EXPECT_EQ(mWindow->mLabel->GetText(), "无需更新！- (1.0.1)");
}

TEST_F(UpdateWindowRun, ChangedFileReplacedBadOnesLeftAlone) {
    WriteFile(mRoot / "data.pak", "data v1");
    WriteFile(mRoot / "wrong.pak", "local wrong");
    WriteFile(mRoot / "cut-data.pak", "local cut");
    // The escaping name carries its file's true digest: only the name check
    // can keep it out.
    WriteFile(mSite / "evil.txt", "evil");
    const std::string evilMD5 = GetFileMD5((mSite / "evil.txt").string());
    ASSERT_EQ(evilMD5.size(), 32u);
    publish("1.0.2", {{"data.pak", "data v2"}, {"wrong.pak", "published"}},
            GetFileMD5((mRoot / "Velkora.exe").string()) + "|11|Velkora.exe\r\n" +
                std::string(32, 'a') + "|100000|cut-data.pak\r\n" + evilMD5 + "|4|..\\evil.txt\r\n",
            {{"Velkora.exe", "old program"}});
    WriteFile(mSite / "1.0.2" / "wrong.pak", "tampered");
    EXPECT_FALSE(run());
    EXPECT_EQ(ReadFile(mRoot / "data.pak"), "data v2");
    EXPECT_EQ(ReadFile(mRoot / "wrong.pak"), "local wrong");
    EXPECT_EQ(ReadFile(mRoot / "cut-data.pak"), "local cut");
    EXPECT_FALSE(fs::exists(mRoot.parent_path() / "evil.txt"));
    EXPECT_EQ(ReadFile(mRoot / "Velkora.exe"), "old program");
    // Two listed files are not in place: the label says so, not "更新完成！".
    EXPECT_EQ(mWindow->mLabel->GetText(), UpdateFailedText(2));
    for (const auto& e : fs::directory_iterator(mRoot)) {
        EXPECT_EQ(e.path().string().find(".velkora-download"), std::string::npos);
    }
}

TEST_F(UpdateWindowRun, NewExecutableAsksForARestart) {
    publish("2.0.0", {{"velkora.EXE", "new program"}});
    EXPECT_EQ(run(), ErrNeedRestart);
    EXPECT_EQ(ReadFile(mRoot / "Velkora.exe"), "new program");
    EXPECT_EQ(ReadFile(mRoot / "Velkora.old"), "old program");
    EXPECT_EQ(mRestarts.load(), 1) << "the new program is started, watched, from the task";
    EXPECT_EQ(mWindow->mLabel->GetText(), "更新完成，正在重新启动...");
    EXPECT_FLOAT_EQ(mWindow->mProgress->GetProgress(), 1.0f);
}

TEST_F(UpdateWindowRun, UnreachableServerShowsTheFailureAndGoesOn) {
    mApp->UpdateURL = env("UPDATE_UNTRUSTED") + "/" + mName + "/version.txt";
    publish("1.0.1", {{"Velkora.exe", "new program"}});
    EXPECT_FALSE(run());
    EXPECT_EQ(mWindow->mLabel->GetText(), "获取更新文件列表失败！");
    EXPECT_EQ(ReadFile(mRoot / "Velkora.exe"), "old program");
}

} // namespace
} // namespace velkora
