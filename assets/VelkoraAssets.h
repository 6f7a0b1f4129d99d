#pragma once
// The images built into Velkora.exe, made into byte arrays by the build from
// the PNGs in assets/ (see assets/embed-assets.cmake).

#include <cstdint>
#include <span>

namespace velkora {

struct EmbeddedAsset {
    const char* Name;
    std::span<const std::uint8_t> Data;
};

// The ten built-in images, in the order the start-up preloads them.
std::span<const EmbeddedAsset> BuiltinImages();

} // namespace velkora
