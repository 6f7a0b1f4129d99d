// The update task against hostile names, on both builds: only the Windows
// build converts names to wide-character paths, where an ill-formed name
// throws and names that differ in letter case are one file. The digest is
// faked (a file's "digest" is its content) and so is the signature
// (FakeReleaseSigner.h), so no digest library is needed and the one table of
// name cases runs under Wine too.
#include "app/update/UpdateTask.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "FakeReleaseSigner.h"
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
    services.FileSHA256 = [](const std::string& path) {
        const std::string body = ReadFile(PathFromUTF8(path));
        return body == "<missing>" ? std::string() : fakesign::Digest(body);
    };
    services.Verify = fakesign::Verify;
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

// `lines` are "name" = "body"; the listed digest is the body itself.
void publish(NamesRun& r, const std::vector<std::pair<std::string, std::string>>& lines) {
    r.Server[kBase + "version.txt"] = "1";
    std::string list;
    std::vector<SignedFile> signedFiles;
    for (const auto& [name, body] : lines) {
        list += body + "|" + std::to_string(body.size()) + "|" + name + "\r\n";
        // As the server holds it: at the address the client asks for.
        r.Server[kBase + "1/" + EncodeNameForAddress(name)] = body;
        signedFiles.push_back(
            {name, static_cast<std::int64_t>(body.size()), fakesign::Digest(body)});
    }
    r.Server[kBase + "1/update.txt"] = list;
    r.Server[kBase + "1/update.sig"] = fakesign::SignatureFile("1", 1, signedFiles);
}

class UpdateTaskNames : public testing::Test {
protected:
    void SetUp() override { WriteFile(mRoot / "Velkora.exe", "old"); }

    void publish(const std::vector<std::pair<std::string, std::string>>& lines) {
        velkora::publish(mRun, lines);
    }

    const testsupport::ScratchFolder mScratch;
    const fs::path mRoot = mScratch.Path();
    NamesRun mRun;
};

// Every hostile-name case, run on the native build and under Wine: only the
// Windows build converts names to wide-character paths, so a name handled
// right natively may still go wrong there.
TEST_F(UpdateTaskNames, EachNameCaseOnThisBuild) {
    using Lines = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* What;
        Lines Listed; // name, body
        UpdateOutcome Outcome;
        std::vector<std::string> Got; // listed names, in the order they are fetched
        Lines Files;                  // what the folder holds afterwards
        std::string Label = "更新完成！";
    };
    const Case cases[] = {
        {"ill-formed names are skipped and the rest goes on",
         {{"bad\xFF.txt", "x"},
          {"a\xC3.txt", "x"},
          {"\xC0\xAF.txt", "x"},     // an overlong "/"
          {"\xED\xA0\x80.txt", "x"}, // a lone surrogate
          {"ok.txt", "ok"}},
         UpdateOutcome::Done,
         {"ok.txt"},
         {{"ok.txt", "ok"}, {"Velkora.exe", "old"}}},
        // A case-sensitive server may list both; on Windows they are one
        // file. Under case folding alone they are one name, which no
        // signature can give twice: the release is refused.
        {"names equal under case folding: refused",
         {{"Velkora.exe", "new A"}, {"VELKORA.EXE", "new B"}, {"ok.txt", "ok"}},
         UpdateOutcome::Done,
         {},
         {{"Velkora.exe", "old"}},
         kRefusedText},
        // With the separators differing too they are two signed names, and
        // one file on Windows: the first counts.
        {"names equal under case folding and separators: the first counts",
         {{"Velkora.exe", "new A"},
          {"data/a.txt", "first"},
          {"DATA\\A.TXT", "second"},
          {"Ä/b.txt", "1"},
          {"ä\\B.TXT", "2"}},
         UpdateOutcome::NeedRestart,
         {"Velkora.exe", "data/a.txt", "Ä/b.txt"},
         {{"Velkora.exe", "new A"}, {"data/a.txt", "first"}, {"Ä/b.txt", "1"}}},
        {"non-ASCII names land under their own names",
         {{"说明.txt", "读我"}, {"中文目录/文件.dat", "数据"}, {"地图/岛屿.pak", "island"}},
         UpdateOutcome::Done,
         {"说明.txt", "中文目录/文件.dat", "地图/岛屿.pak"},
         {{"说明.txt", "读我"}, {"中文目录/文件.dat", "数据"}, {"地图/岛屿.pak", "island"}}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const fs::path root = mRoot / std::to_string(index++);
        WriteFile(root / "Velkora.exe", "old");
        NamesRun r;
        velkora::publish(r, c.Listed);
        EXPECT_EQ(runTask(root, r), c.Outcome);
        std::vector<std::string> asked;
        for (const std::string& name : c.Got) {
            asked.push_back(kBase + "1/" + EncodeNameForAddress(name));
        }
        EXPECT_EQ(r.Downloaded, asked);
        for (const auto& [name, body] : c.Files) {
            EXPECT_EQ(ReadFile(root / PathFromUTF8(name)), body) << name;
        }
        EXPECT_EQ(r.Labels.back(), c.Label);
        EXPECT_EQ(r.Closes, 1);
        EXPECT_EQ(r.Restarts, c.Outcome == UpdateOutcome::NeedRestart ? 1 : 0);
        // The next start (the restarted copy, when there was one) finds every
        // file in place: nothing is fetched again and nothing restarts twice.
        r.Downloaded.clear();
        EXPECT_EQ(runTask(root, r), UpdateOutcome::Done);
        EXPECT_TRUE(r.Downloaded.empty());
        EXPECT_EQ(r.Restarts, c.Outcome == UpdateOutcome::NeedRestart ? 1 : 0);
    }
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
