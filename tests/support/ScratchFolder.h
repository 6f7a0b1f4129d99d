#pragma once
// A folder of its own for one test. ctest runs test processes side by side,
// and every gtest case is its own process, so a fixed name in the temporary
// folder is shared by whichever cases happen to run at once: one case's
// clean-up deletes another's files. The folder is made with an exclusive
// create under a random name, which no other process (also of another Wine
// prefix, whose process ids repeat ours) can hold at the same moment.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testsupport {

class ScratchFolder {
public:
    // Under `base` when given, else under the system's temporary folder. The
    // name carries the running test's name, so that a folder left behind by a
    // crash says whose it was.
    explicit ScratchFolder(const std::filesystem::path& base = {}) {
        const auto parent = base.empty() ? std::filesystem::temp_directory_path() : base;
        std::filesystem::create_directories(parent);
        std::random_device device;
        std::mt19937_64 random((std::uint64_t{device()} << 32) ^ device() ^
                               static_cast<std::uint64_t>(
                                   std::chrono::steady_clock::now().time_since_epoch().count()));
        const std::string label = "velkora-" + testLabel() + "-";
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto candidate = parent / (label + hex(random()));
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec)) {
                mPath = candidate;
                return;
            }
            if (ec) {
                throw std::runtime_error("cannot make a scratch folder in " + parent.string() +
                                         ": " + ec.message());
            }
        }
        throw std::runtime_error("no free scratch folder name in " + parent.string());
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(mPath, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& Path() const { return mPath; }
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return mPath / name;
    }

private:
    static std::string hex(std::uint64_t value) {
        static const char digits[] = "0123456789abcdef";
        std::string text(16, '0');
        for (auto& c : text) {
            c = digits[value & 0xF];
            value >>= 4;
        }
        return text;
    }
    // Parameterised names hold '/', which must not become a sub-folder.
    static std::string testLabel() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name =
            info ? std::string(info->test_suite_name()) + "." + info->name() : "test";
        for (auto& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_') {
                c = '_';
            }
        }
        return name.substr(0, 80);
    }

    std::filesystem::path mPath;
};

} // namespace testsupport
