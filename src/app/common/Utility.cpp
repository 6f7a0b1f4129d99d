#include "app/common/Utility.h"

#include "app/common/LabelText.h"
#include "app/common/Log.h"
#include "app/common/Platform.h"

#include <fstream>
#include <system_error>

namespace velkora {

bool IsFileExist(const std::string& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(PathFromUTF8(path), ec);
    if (status.type() == std::filesystem::file_type::not_found) {
        return false;
    }
    // An error other than "not found" still means something may be there.
    return true;
}

std::filesystem::path PathFromUTF8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string PathToUTF8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

void ShowError(std::string_view text) {
    WriteLog(std::string("error box: ") + std::string(text));
    // The text may carry a server's or the list file's words, NUL included,
    // which the box's own text conversion would refuse.
    GetPlatform()->ShowErrorBox(WithoutNul(text));
}

void ShowError(const tessel::Error& err) {
    ShowError(std::string_view(err.Message()));
}

void ShowError(const std::exception& failure) {
    ShowError(std::string_view(failure.what()));
}

std::string DescribeCurrentFailure() {
    const std::exception_ptr failure = std::current_exception();
    if (!failure) {
        return {};
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const tessel::Error& e) {
        return e.Message();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s ? s : "unknown failure";
    } catch (...) {
        return "unknown failure";
    }
}

void CheckPanic() noexcept {
    if (!std::current_exception()) {
        return;
    }
    try {
        ShowError(std::string_view(DescribeCurrentFailure()));
    } catch (...) {
        // The error box itself failed; there is nowhere left to report to.
    }
}

} // namespace velkora
