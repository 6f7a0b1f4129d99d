/*
 * Turns premultiplied BGRA canvas pixels into PNG bytes and writes them in one go. Each row gets a
 * leading filter byte, and each pixel is reordered and unpremultiplied to straight RGBA. The rows
 * are then deflated by zlib at level 9 and wrapped as signature, IHDR, IDAT and IEND chunks, each
 * framed by `chunk` with its length and CRC.
 */
#include "PngFile.h"

#include <zlib.h>

#include <filesystem>
#include <fstream>

namespace artwork {

namespace {

// Most significant byte first, as PNG stores every number; 0x7A becomes 00 00 00 7A.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

void chunk(std::vector<std::uint8_t>& out, const char* type,
           const std::vector<std::uint8_t>& body) {
    put32(out, static_cast<std::uint32_t>(body.size()));
    // The CRC covers the type and the body but not the length just written, so it is taken from
    // here.
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    put32(out, static_cast<std::uint32_t>(
                   ::crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// PNG keeps straight alpha; the canvas keeps it premultiplied.
std::uint8_t unpremultiply(std::uint32_t channel, std::uint32_t alpha) {
    if (alpha == 0) {
        return 0;
    }
    // Rounds to the nearest value: channel 64 at alpha 128 gives (16320 + 64) / 128 = 128. The
    // clamp catches a channel larger than its alpha.
    const std::uint32_t v = (channel * 255 + alpha / 2) / alpha;
    return static_cast<std::uint8_t>(v > 255 ? 255 : v);
}

} // namespace

bool WritePng(const std::wstring& path, int width, int height,
              const std::vector<std::uint32_t>& bgra) {
    std::vector<std::uint8_t> raw;
    raw.reserve(static_cast<std::size_t>(height) * (static_cast<std::size_t>(width) * 4 + 1));
    for (int y = 0; y < height; ++y) {
        // Filter type 0: the row's bytes follow unchanged.
        raw.push_back(0);
        for (int x = 0; x < width; ++x) {
            const std::uint32_t p = bgra[static_cast<std::size_t>(y * width + x)];
            const std::uint32_t a = p >> 24;
            // With blue in the lowest byte, bits 16 to 23 are red, so the bytes go out as R, G, B
            // and then the alpha.
            raw.push_back(unpremultiply((p >> 16) & 0xFF, a));
            raw.push_back(unpremultiply((p >> 8) & 0xFF, a));
            raw.push_back(unpremultiply(p & 0xFF, a));
            raw.push_back(static_cast<std::uint8_t>(a));
        }
    }
    // compressBound is the worst case, so compress2 cannot run short of room; it lowers packedSize
    // to the real length, and the resize below keeps only that.
    uLongf packedSize = ::compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> packed(packedSize);
    if (::compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 9) !=
        Z_OK) {
        return false;
    }
    packed.resize(packedSize);

    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    put32(header, static_cast<std::uint32_t>(width));
    put32(header, static_cast<std::uint32_t>(height));
    // Bit depth 8, colour type 6 (RGBA), then compression, filter and interlace methods all 0.
    header.insert(header.end(), {8, 6, 0, 0, 0});
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", {});

    std::ofstream out(std::filesystem::path(path), std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    // The stream's state reflects both a failed open and a failed write.
    return static_cast<bool>(out);
}

} // namespace artwork
