// Feeds arbitrary bytes to the release signature reader. What it accepts has
// exactly one form: written again, it gives back the very bytes it was read
// from, so no two files mean the same release and the signed part is what
// the publisher signed.
#include "app/update/UpdateSignature.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto read = velkora::ReadReleaseSignature(text);
    if (read.Err) {
        if (read.Err.Message().empty()) {
            std::abort(); // every refusal says why
        }
    } else {
        const velkora::ReleaseSignature& sig = read.Value;
        const std::string part = velkora::WriteSignedPart(sig.Version, sig.Release, sig.Files);
        if (part != sig.SignedBytes || part + velkora::WriteSignatureLine(sig.Signature) != text) {
            std::abort();
        }
        if (sig.Release == 0 || sig.Release > velkora::kMaxReleaseNumber) {
            std::abort();
        }
        // The list read from the same bytes is compared without harm.
        (void)velkora::CompareSignedNames(sig, velkora::ReadUpdateFileList(text, "https://h/1/"));
    }
    (void)velkora::ReadUpdateKeys(text);
    return 0;
}
