/*
 * Converts between bytes and base64 text without "=" padding. Both directions use one 64-character
 * alphabet, and a 256-entry table built at compile time maps each character back to its value, or
 * to -1 for any other byte. Decoding packs six bits per character into an accumulator and emits
 * three bytes per four characters, then one or two bytes for a trailing partial group. Encoding
 * does the reverse and can wrap its output into lines ended by CR LF.
 */
#include "app/serverlist/Base64.h"

#include <array>

namespace velkora {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table) {
        v = -1;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr auto kDecodeTable = makeDecodeTable();

} // namespace

Base64Decoded DecodeBase64Unpadded(std::string_view text) {
    Base64Decoded out;
    // Sized from the raw length, CR and LF included, so with line ends Data is longer than what is
    // decoded: "QQ\r\n" gets 3 bytes, of which only 1 is written, and Decoded holds that real
    // count.
    out.Data.assign(text.size() * 6 / 8, 0);

    std::uint32_t bits = 0;
    int pending = 0; // characters held in `bits`, 0 to 3
    std::size_t written = 0;
    // Writes never go past Data's size, whatever the input.
    auto put = [&](std::uint8_t byte) {
        if (written < out.Data.size()) {
            out.Data[written++] = byte;
        }
    };
    for (const char c : text) {
        if (c == '\r' || c == '\n') {
            continue;
        }
        const int value = kDecodeTable[static_cast<unsigned char>(c)];
        if (value < 0) {
            out.Ok = false;
            break;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++pending == 4) {
            put(static_cast<std::uint8_t>(bits >> 16));
            put(static_cast<std::uint8_t>(bits >> 8));
            put(static_cast<std::uint8_t>(bits));
            bits = 0;
            pending = 0;
        }
    }
    // A group of 2 or 3 characters ends the text with 1 or 2 bytes; a lone
    // character carries too few bits for a byte.
    if (out.Ok) {
        if (pending == 1) {
            out.Ok = false;
        } else if (pending == 2) {
            // Two characters carry 12 bits; the top 8 make the byte and the low 4 are dropped. For
            // "QQ", bits is 16 × 64 + 16 = 1040, and 1040 >> 4 = 65.
            put(static_cast<std::uint8_t>(bits >> 4));
        } else if (pending == 3) {
            put(static_cast<std::uint8_t>(bits >> 10));
            put(static_cast<std::uint8_t>(bits >> 2));
        }
    }
    out.Decoded = written;
    return out;
}

std::string EncodeBase64Unpadded(std::span<const std::uint8_t> data, std::size_t lineLength) {
    std::string plain;
    plain.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        plain += kAlphabet[(v >> 18) & 63];
        plain += kAlphabet[(v >> 12) & 63];
        plain += kAlphabet[(v >> 6) & 63];
        plain += kAlphabet[v & 63];
    }
    // One leftover byte gives two characters and two give three; the byte 65 becomes "QQ", which
    // decodes back to 65.
    if (data.size() - i == 1) {
        const std::uint32_t v = std::uint32_t{data[i]} << 16;
        plain += kAlphabet[(v >> 18) & 63];
        plain += kAlphabet[(v >> 12) & 63];
    } else if (data.size() - i == 2) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        plain += kAlphabet[(v >> 18) & 63];
        plain += kAlphabet[(v >> 12) & 63];
        plain += kAlphabet[(v >> 6) & 63];
    }
    if (lineLength == 0) {
        return plain;
    }
    std::string wrapped;
    wrapped.reserve(plain.size() + plain.size() / lineLength * 2 + 2);
    // Every line, the last one included, ends in CR LF: 100 characters at 76 per line give 76 + CR
    // LF + 24 + CR LF. Empty data stays an empty string.
    for (std::size_t at = 0; at < plain.size(); at += lineLength) {
        wrapped.append(plain, at, lineLength);
        wrapped += "\r\n";
    }
    return wrapped;
}

} // namespace velkora
