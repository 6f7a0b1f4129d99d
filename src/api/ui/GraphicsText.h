#pragma once
// The kept text renderings: texts already drawn, by text, rectangle size
// and format, as the pixels they gave (alpha 0). A list redraws the same
// texts every frame, and laying text out is the costliest part of drawing it.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "api/win/win.h"

namespace tessel {

struct TextKey {
    UTF16Text Text;
    std::int32_t Width;
    std::int32_t Height;
    std::uint32_t Format;
    bool operator==(const TextKey&) const = default;
};

struct TextKeyHash {
    std::size_t operator()(const TextKey& key) const;
};

// The inked part of the rectangle and its pixels, rows packed; the rest of
// the rectangle is 0.
struct KeptText {
    RECT Ink{};
    std::vector<std::uint8_t> Pixels;
};

using TextRenderings = std::unordered_map<TextKey, KeptText, TextKeyHash>;

// What one kept rendering costs the cache, in bytes.
std::size_t KeptTextBytes(const KeptText& kept);

// Takes a fresh rendering of width x height from `pixels` (rows `stride`
// bytes apart): sets its alpha bytes to 0, which the text output may not
// leave them, and keeps the inked part.
KeptText KeepInk(std::uint8_t* pixels, std::size_t stride, std::int32_t width, std::int32_t height);

// Writes a kept rendering's ink back into `pixels` at the place it was taken
// from. Everything outside the ink is left as it is.
void RestoreInk(const KeptText& kept, std::uint8_t* pixels, std::size_t stride);

} // namespace tessel
