// Velkora.exe's application manifest as Windows reads it: the system makes
// an activation context from the built program's resource and answers what
// it found there. A manifest that the loader cannot parse, or one whose
// entries sit in the wrong namespace, fails here although the file is present.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Windows 10 and 11 share this identifier.
constexpr GUID kWindows10 = {
    0x8e0f7a12, 0xbfb3, 0x4fe8, {0xb9, 0xa5, 0x48, 0xfd, 0x50, 0xa1, 0x5a, 0x9a}};

std::filesystem::path velkoraExe() {
    wchar_t self[MAX_PATH * 4] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    return (std::filesystem::path(self).parent_path() / VELKORA_EXE_FROM_TEST).lexically_normal();
}

class VelkoraManifest : public testing::Test {
protected:
    void SetUp() override {
        const std::wstring exe = velkoraExe().wstring();
        ASSERT_TRUE(std::filesystem::exists(exe)) << velkoraExe();
        ACTCTXW request{};
        request.cbSize = sizeof(request);
        request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
        request.lpSource = exe.c_str();
        request.lpResourceName = MAKEINTRESOURCEW(1); // the executable's own manifest
        mContext = CreateActCtxW(&request);
        ASSERT_NE(mContext, INVALID_HANDLE_VALUE)
            << "no manifest the loader accepts, error " << GetLastError();
    }
    void TearDown() override {
        if (mContext != INVALID_HANDLE_VALUE) {
            ReleaseActCtx(mContext);
        }
    }

    std::vector<unsigned char> query(ULONG what) const {
        SIZE_T needed = 0;
        QueryActCtxW(0, mContext, nullptr, what, nullptr, 0, &needed);
        std::vector<unsigned char> buffer(needed);
        if (needed == 0 ||
            !QueryActCtxW(0, mContext, nullptr, what, buffer.data(), needed, &needed)) {
            return {};
        }
        return buffer;
    }

    HANDLE mContext = INVALID_HANDLE_VALUE;
};

// Installed per user: never asks to be elevated, so that it never runs
// elevated beside a copy that does not.
TEST_F(VelkoraManifest, RunsAsInvoker) {
    const auto buffer = query(RunlevelInformationInActivationContext);
    ASSERT_GE(buffer.size(), sizeof(ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION));
    ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION info;
    std::memcpy(&info, buffer.data(), sizeof(info));
    EXPECT_EQ(info.RunLevel, ACTCTX_RUN_LEVEL_AS_INVOKER);
    EXPECT_EQ(info.UiAccess, 0u);
}

// Without it Windows 10 and 11 treat the program as one written for Vista.
TEST_F(VelkoraManifest, DeclaresWindows10And11) {
    const auto buffer = query(CompatibilityInformationInActivationContext);
    ASSERT_GE(buffer.size(), sizeof(DWORD) + sizeof(GUID));
    DWORD count = 0;
    std::memcpy(&count, buffer.data(), sizeof(count));
    EXPECT_GE(count, 1u);
    // Newer systems add a field to each element; the identifier and the
    // element type that follows it are the same in both layouts.
    bool found = false;
    for (std::size_t at = sizeof(DWORD); at + sizeof(GUID) + sizeof(DWORD) <= buffer.size(); ++at) {
        if (std::memcmp(buffer.data() + at, &kWindows10, sizeof(GUID)) == 0) {
            DWORD type = 0;
            std::memcpy(&type, buffer.data() + at + sizeof(GUID), sizeof(type));
            EXPECT_EQ(type, DWORD{ACTCTX_COMPATIBILITY_ELEMENT_TYPE_OS});
            found = true;
        }
    }
    EXPECT_TRUE(found) << "no supportedOS entry for Windows 10 and 11";
}

// Install folders under long user names pass MAX_PATH.
TEST_F(VelkoraManifest, IsLongPathAware) {
    wchar_t value[32] = {};
    SIZE_T written = 0;
    ASSERT_TRUE(QueryActCtxSettingsW(0, mContext,
                                     L"http://schemas.microsoft.com/SMI/2016/WindowsSettings",
                                     L"longPathAware", value, 32, &written))
        << "error " << GetLastError();
    EXPECT_STREQ(value, L"true");
}

// Draws for the monitor's DPI itself: each setting is read from the namespace
// Windows looks in, and a misspelt one (which Windows ignores, stretching the
// boxes) is not found.
TEST_F(VelkoraManifest, IsPerMonitorDpiAware) {
    constexpr const wchar_t* k2005 = L"http://schemas.microsoft.com/SMI/2005/WindowsSettings";
    constexpr const wchar_t* k2016 = L"http://schemas.microsoft.com/SMI/2016/WindowsSettings";
    const struct {
        const wchar_t* Namespace;
        const wchar_t* Name;
        const wchar_t* Value; // nullptr: not found there
    } cases[] = {
        {k2005, L"dpiAware", L"true/pm"},
        {k2016, L"dpiAwareness", L"PerMonitorV2, PerMonitor"},
        {k2016, L"dpiAware", nullptr},
        {k2005, L"dpiAwareness", nullptr},
    };
    for (const auto& c : cases) {
        wchar_t value[64] = {};
        SIZE_T written = 0;
        const bool found =
            QueryActCtxSettingsW(0, mContext, c.Namespace, c.Name, value, 64, &written) != FALSE;
        const std::string what = std::string(c.Name, c.Name + std::wcslen(c.Name)) + " in " +
                                 std::string(c.Namespace, c.Namespace + std::wcslen(c.Namespace));
        if (c.Value == nullptr) {
            EXPECT_FALSE(found) << what;
            continue;
        }
        ASSERT_TRUE(found) << what << ": error " << GetLastError();
        EXPECT_STREQ(value, c.Value) << what;
    }
}

// The message boxes get Common Controls 6: inside the program's context the
// system hands out the side-by-side comctl32 of version 6, outside it the
// old one of the system folder.
TEST_F(VelkoraManifest, BringsCommonControls6) {
    const auto loadedFrom = [] {
        HMODULE controls = LoadLibraryW(L"comctl32.dll");
        wchar_t path[MAX_PATH * 2] = {};
        if (controls != nullptr) {
            GetModuleFileNameW(controls, path, MAX_PATH * 2);
            FreeLibrary(controls);
        }
        std::wstring text(path);
        for (wchar_t& c : text) {
            c = static_cast<wchar_t>(std::towlower(c));
        }
        return text;
    };
    EXPECT_EQ(loadedFrom().find(L"common-controls"), std::wstring::npos)
        << "the test itself carries no such manifest";
    ULONG_PTR cookie = 0;
    ASSERT_TRUE(ActivateActCtx(mContext, &cookie));
    const std::wstring inside = loadedFrom();
    DeactivateActCtx(0, cookie);
    EXPECT_NE(inside.find(L"\\winsxs\\amd64_microsoft.windows.common-controls_6595b64144ccf1df_6."),
              std::wstring::npos)
        << std::string(inside.begin(), inside.end());
}

} // namespace
