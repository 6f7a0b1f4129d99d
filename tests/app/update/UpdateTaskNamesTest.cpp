// The update task against hostile names, on both builds: only the Windows
// build converts names to wide-character paths, where an ill-formed name
// throws and names that differ in letter case are one file. The digest is
// faked (a file's "digest" is its content), so no digest library is needed.
#include "app/update/UpdateTask.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/common/Utility.h"
#include "support/ScratchFolder.h"
#include "support/TestFiles.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

const std::string kBase = "http://up.test/";

struct NamesRun {
    std::map<std::string, std::string> Server;
    std::vector<std::string> Downloaded;
    std::vector<std::string> Labels;
    int Restarts = 0;
    int Closes = 0;
};

UpdateOutcome runTask(const fs::path& root, NamesRun& r, const std::string& rootSuffix = "") {
    UpdateSettings settings;
    settings.Name = "Velkora";
    settings.UpdateURL = kBase + "version.txt";
    settings.RootDirectory = PathToUTF8(root) + rootSuffix;
    settings.LaunchPath = PathToUTF8(root / "Velkora.exe");
    UpdateServices services;
    services.Fetch = [&r](const std::string& address) {
        auto it = r.Server.find(address);
        if (it == r.Server.end()) {
            return tessel::Result<std::string>{{}, tessel::Error::New("http get faile: 404")};
        }
        return tessel::Result<std::string>{it->second, {}};
    };
    services.Download = [&r](const std::string& address, const std::string& path,
                             const std::function<void(std::int64_t)>& step) -> tessel::Error {
        r.Downloaded.push_back(address);
        const std::string body = r.Server.at(address);
        WriteFile(PathFromUTF8(path), body);
        step(static_cast<std::int64_t>(body.size()));
        return {};
    };
    services.FileMD5 = [](const std::string& path) {
        const std::string body = ReadFile(PathFromUTF8(path));
        return body == "<missing>" ? std::string() : body;
    };
    services.ReplaceFile = [](const std::string& from, const std::string& to) {
        std::error_code ec;
        fs::rename(PathFromUTF8(from), PathFromUTF8(to), ec);
        return !ec;
    };
    services.Sleep = [](std::chrono::milliseconds) {
    };
    UpdateView view;
    view.SetLabel = [&r](const std::string& text) {
        r.Labels.push_back(text);
    };
    view.SetProgress = [](float) {
    };
    view.Close = [&r] {
        ++r.Closes;
    };
    view.NeedRestart = [&r] {
        ++r.Restarts;
    };
    return RunUpdateTask(settings, services, view);
}

class UpdateTaskNames : public testing::Test {
protected:
    void SetUp() override { WriteFile(mRoot / "Velkora.exe", "old"); }

    // `lines` are "name" = "body"; the listed digest is the body itself.
    void publish(const std::vector<std::pair<std::string, std::string>>& lines) {
        mRun.Server[kBase + "version.txt"] = "1";
        std::string list;
        for (const auto& [name, body] : lines) {
            list += body + "|" + std::to_string(body.size()) + "|" + name + "\r\n";
            // As the server holds it: at the address the client asks for.
            mRun.Server[kBase + "1/" + EncodeNameForAddress(name)] = body;
        }
        mRun.Server[kBase + "1/update.txt"] = list;
    }

    const testsupport::ScratchFolder mScratch;
    const fs::path mRoot = mScratch.Path();
    NamesRun mRun;
};

TEST_F(UpdateTaskNames, IllFormedNamesSkippedWithoutEndingTheTask) {
    publish({{"bad\xFF.txt", "x"}, {"a\xC3.txt", "x"}, {"ok.txt", "ok"}});
    EXPECT_EQ(runTask(mRoot, mRun), UpdateOutcome::Done);
    EXPECT_EQ(mRun.Downloaded, std::vector<std::string>{kBase + "1/ok.txt"});
    EXPECT_EQ(mRun.Labels.back(), "更新完成！");
    EXPECT_EQ(mRun.Closes, 1);
}

TEST_F(UpdateTaskNames, CaseFoldedDuplicatesNeverShareADownload) {
    publish(
        {{"Velkora.exe", "new A"}, {"VELKORA.EXE", "new B"}, {"Ä/b.txt", "1"}, {"ä\\B.TXT", "2"}});
    EXPECT_EQ(runTask(mRoot, mRun), UpdateOutcome::NeedRestart);
    EXPECT_EQ(mRun.Restarts, 1);
    EXPECT_EQ(mRun.Downloaded,
              (std::vector<std::string>{kBase + "1/Velkora.exe", kBase + "1/%C3%84/b.txt"}));
    EXPECT_EQ(ReadFile(mRoot / "Velkora.exe"), "new A");
    EXPECT_EQ(ReadFile(mRoot / PathFromUTF8("Ä/b.txt")), "1");
    // The restarted copy neither downloads nor restarts again.
    mRun.Downloaded.clear();
    EXPECT_EQ(runTask(mRoot, mRun), UpdateOutcome::Done);
    EXPECT_TRUE(mRun.Downloaded.empty());
    EXPECT_EQ(mRun.Restarts, 1);
}

TEST_F(UpdateTaskNames, NonAsciiNamesLandUnderTheirOwnNames) {
    publish({{"说明.txt", "读我"}, {"中文目录/文件.dat", "数据"}});
    EXPECT_EQ(runTask(mRoot, mRun), UpdateOutcome::Done);
    EXPECT_EQ(ReadFile(mRoot / PathFromUTF8("说明.txt")), "读我");
    EXPECT_EQ(ReadFile(mRoot / PathFromUTF8("中文目录") / PathFromUTF8("文件.dat")), "数据");
    EXPECT_EQ(mRun.Labels.back(), "更新完成！");
}

TEST_F(UpdateTaskNames, APathThatCannotBeConvertedEndsAsAFailedCheck) {
    // An install folder name in ill-formed UTF-8: on Windows every path under
    // it throws while converting, inside the task.
    publish({{"ok.txt", "ok"}});
    EXPECT_NO_THROW(runTask(mRoot, mRun, "\xFF"));
    EXPECT_EQ(mRun.Closes, 1);
#ifdef _WIN32
    EXPECT_EQ(mRun.Labels.back(), kCheckFailedText);
    EXPECT_TRUE(mRun.Downloaded.empty());
#else
    fs::remove_all(PathFromUTF8(PathToUTF8(mRoot) + "\xFF")); // made by the native run
#endif
}

} // namespace
} // namespace velkora
