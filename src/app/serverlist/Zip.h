#pragma once
// Just enough of the zip format for the server list file: find one entry by
// name in an archive held in memory and return its bytes (stored or deflated,
// CRC-32 checked), and write a one-entry-or-more archive for the list tool.
// Built over zlib, because Debian ships no MinGW build of a zip library.

#include "api/Error.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkora {

// Larger entries are refused: a server list is a few kilobytes, and a small
// archive must not be able to claim gigabytes of memory.
inline constexpr std::size_t kZipMaxEntrySize = 16u << 20;

// The bytes of the entry named exactly `name`, or an error saying why not.
tessel::Result<std::vector<std::uint8_t>> ReadZipEntry(std::span<const std::uint8_t> archive,
                                                       std::string_view name);

struct ZipEntry {
    std::string Name;
    std::vector<std::uint8_t> Data;
    bool Stored = false; // kept as it is instead of deflated
};

// A zip archive holding the entries.
std::vector<std::uint8_t> WriteZip(std::span<const ZipEntry> entries);

} // namespace velkora
