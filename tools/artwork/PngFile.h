#pragma once
// Writes 32-bit premultiplied canvas pixels as an 8-bit RGBA PNG file.

#include <cstdint>
#include <string>
#include <vector>

namespace artwork {

// `bgra` holds width * height pixels, top row first, premultiplied, as GDI
// keeps them (blue in the lowest byte). Returns false when the file cannot
// be written.
bool WritePng(const std::wstring& path, int width, int height,
              const std::vector<std::uint32_t>& bgra);

} // namespace artwork
