// Feeds arbitrary bytes to the file list reader and to the lookups and name
// checks the update flow runs on every entry.
#include "api/UTF8.h"
#include "app/update/UpdateManifest.h"
#include "app/update/UpdateName.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const velkora::UpdateFileList list = velkora::ReadUpdateFileList(text, "https://h/1/");
    for (const auto& info : list.Files) {
        if (info.FileSize < INT32_MIN || info.FileSize > INT32_MAX) {
            std::abort();
        }
        if (info.FileURL.compare(0, 12, "https://h/1/") != 0) {
            std::abort();
        }
        // Every name finds an entry, and one whose name is equal under folding.
        const velkora::UpdateFileInfo* found = list.GetFileInfo(info.FileName);
        if (found == nullptr || !velkora::EqualFold(found->FileName, info.FileName)) {
            std::abort();
        }
        // An accepted name has a wide-character path: it is well-formed UTF-8.
        if (velkora::CheckUpdateName(info.FileName, velkora::NameRules::Windows).empty() &&
            !tessel::IsValidUTF8(info.FileName)) {
            std::abort();
        }
        (void)velkora::CheckUpdateName(info.FileName, velkora::NameRules::Posix);
        // Whatever the name, its address is printable ASCII.
        for (char c : info.FileURL) {
            const auto u = static_cast<unsigned char>(c);
            if (u <= 0x20 || u >= 0x7F) {
                std::abort();
            }
        }
    }
    return 0;
}
