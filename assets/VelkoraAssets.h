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

// The ten built-in images and then their variants for larger display scales
// ("wind@1.5x.png"), in the order the start-up preloads them.
std::span<const EmbeddedAsset> BuiltinImages();

} // namespace velkora
