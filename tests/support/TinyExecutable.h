#pragma once
// The smallest file with the shape of a Windows executable, for tests of the
// install copy: whole, it passes the check of a complete program; cut short,
// it fails it. It is no program: starting it fails.

#include <cstdint>
#include <string>

namespace testsupport {

inline void PutU16(std::string& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8);
}
inline void PutU32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

// The smallest file with the shape of an executable: DOS header, PE signature,
// file header, an optional header of 240 bytes and two sections, the last one
// ending at byte 0x1400.
inline std::string TinyExecutable() {
    std::string b(0x1400, '\0');
    b[0] = 'M';
    b[1] = 'Z';
    PutU32(b, 0x3C, 0x80);
    b.replace(0x80, 4, std::string("PE\0\0", 4));
    PutU16(b, 0x84, 0x8664); // x64
    PutU16(b, 0x86, 2);      // sections
    PutU16(b, 0x94, 240);    // optional header size
    const std::size_t table = 0x80 + 4 + 20 + 240;
    PutU32(b, table + 16, 0x800);       // .text: raw size
    PutU32(b, table + 20, 0x400);       //        raw pointer
    PutU32(b, table + 40 + 16, 0x1000); // .rsrc: raw size
    PutU32(b, table + 40 + 20, 0x400);  //        raw pointer → ends at 0x1400
    for (std::size_t i = 0x400; i < b.size(); ++i) {
        b[i] = static_cast<char>(i * 7);
    }
    return b;
}

} // namespace testsupport
