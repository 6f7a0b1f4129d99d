/*
 * Builds complete PNG files in memory from RGBA pixels for test fixtures. Encode lays out the raw
 * scanlines and wraps them in a zlib stream made only of stored deflate blocks plus an Adler-32
 * trailer. It then writes the signature and the IHDR, IDAT and IEND chunks through chunk, which
 * frames each body with its big-endian length and CRC-32. Solid fills a whole image with one
 * colour.
 */
#pragma once
// Small PNG files for tests, made in memory: 8-bit RGBA, no compression
// (stored deflate blocks), so no library is needed to make a fixture.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace testpng {

struct Rgba {
    std::uint8_t R, G, B, A;
};

// Bitwise CRC-32 over the reflected polynomial, as PNG chunks use. The running value starts at all
// ones and is not inverted here, so callers can feed several spans but must complement the result,
// as chunk does.
inline std::uint32_t crc32(const std::uint8_t* data, std::size_t size,
                           std::uint32_t crc = 0xFFFFFFFFu) {
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) {
            // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
            // polynomial is mixed in without a branch.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return crc;
}

inline void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

inline void chunk(std::vector<std::uint8_t>& out, const char* type,
                  const std::vector<std::uint8_t>& body) {
    put32(out, static_cast<std::uint32_t>(body.size()));
    // The CRC covers the type and the body but not the length, so it starts where the type begins.
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    put32(out, ~crc32(out.data() + start, out.size() - start));
}

// `pixels` row by row, width * height entries.
inline std::vector<std::uint8_t> Encode(int width, int height, const std::vector<Rgba>& pixels) {
    std::vector<std::uint8_t> raw;
    for (int y = 0; y < height; ++y) {
        raw.push_back(0); // filter: none
        for (int x = 0; x < width; ++x) {
            const Rgba& p = pixels[static_cast<std::size_t>(y * width + x)];
            raw.insert(raw.end(), {p.R, p.G, p.B, p.A});
        }
    }
    std::vector<std::uint8_t> z{0x78, 0x01};
    std::size_t pos = 0;
    do {
        // Stored blocks hold at most 65535 bytes, each preceded by a final-block flag byte and its
        // length and complemented length, little-endian. A 200x100 image has 100 * (1 + 800) =
        // 80100 raw bytes, sent as blocks of 65535 and 14565; the do-while still writes one empty
        // final block when there are no rows.
        const std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
        const bool last = pos + n == raw.size();
        z.push_back(last ? 1 : 0);
        z.push_back(static_cast<std::uint8_t>(n));
        z.push_back(static_cast<std::uint8_t>(n >> 8));
        z.push_back(static_cast<std::uint8_t>(~n));
        z.push_back(static_cast<std::uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos),
                 raw.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
    } while (pos < raw.size());
    // Adler-32 of the uncompressed bytes, appended big-endian after the blocks as zlib expects.
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    put32(z, (b << 16) | a);

    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    put32(header, static_cast<std::uint32_t>(width));
    put32(header, static_cast<std::uint32_t>(height));
    header.insert(header.end(), {8, 6, 0, 0, 0}); // 8-bit RGBA
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", {});
    return png;
}

inline std::vector<std::uint8_t> Solid(int width, int height, Rgba colour) {
    return Encode(width, height,
                  std::vector<Rgba>(static_cast<std::size_t>(width * height), colour));
}

} // namespace testpng
