/*
 * Reads one named entry out of a zip archive held in memory, and writes archives from a list of
 * entries, using zlib's raw deflate in both directions. ReadZipEntry finds the
 * end-of-central-directory record by a backward scan and walks the central directory until an
 * entry's name matches. It then checks that entry's flags and sizes, follows its local header to
 * the data, copies or inflates it, and verifies CRC-32. WriteZip emits each local header with its
 * data, gathers the matching central directory records in a second buffer, then appends them and
 * an end record. Zip64 is refused when reading and never written. All multi-byte fields go through
 * little-endian get/put helpers.
 */
#include "app/serverlist/Zip.h"

#include <zlib.h>

#include <cstring>
#include <limits>

namespace velkora {
namespace {

constexpr std::uint32_t kEndOfDirectorySig = 0x06054b50;
constexpr std::uint32_t kDirectoryEntrySig = 0x02014b50;
constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
// Fixed parts of each record; the name, extra field and comment that follow are variable.
constexpr std::size_t kEndOfDirectorySize = 22;
constexpr std::size_t kDirectoryEntrySize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;
// Bit 0 of the general purpose flags.
constexpr std::uint16_t kFlagEncrypted = 0x0001;

// Little-endian fields read only after the caller has checked the bounds.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
    // No bounds check here; each caller has already proved at + 1 or at + 3 lies within b.
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) |
           (std::uint32_t{b[at + 2]} << 16) | (std::uint32_t{b[at + 3]} << 24);
}
// Takes 32 bits so callers can pass wider values, and keeps only the low 16 bits. put32 writes the
// low half first, so 0x04034b50 becomes bytes 50 4b 03 04.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

tessel::Error fail(std::string message) {
    return tessel::Error::New("zip: " + std::move(message));
}

// The end-of-central-directory record may be followed by a comment, and the
// server list file's decoder leaves zero bytes after the archive, so the
// record is searched backwards, accepting one whose comment fits the buffer.
bool findEndOfDirectory(std::span<const std::uint8_t> a, std::size_t& at) {
    // A buffer smaller than one end record cannot hold an archive.
    if (a.size() < kEndOfDirectorySize) {
        return false;
    }
    // The search reaches back over one end record, the longest possible comment (0xffff), and 1024
    // more bytes for padding left after the archive.
    const std::size_t maxBack = kEndOfDirectorySize + 0xffff + 1024;
    const std::size_t lowest = a.size() > maxBack ? a.size() - maxBack : 0;
    // i starts one past the last offset where a whole record fits, and the post-decrement visits
    // that offset first. For example, a 100-byte buffer is checked from 78 down, so the latest
    // matching record wins.
    for (std::size_t i = a.size() - kEndOfDirectorySize + 1; i-- > lowest;) {
        // Bytes 20–21 hold the comment length. A signature whose comment would run past the buffer
        // is taken as a chance match inside other data and passed over.
        if (get32(a, i) == kEndOfDirectorySig &&
            i + kEndOfDirectorySize + get16(a, i + 20) <= a.size()) {
            at = i;
            return true;
        }
    }
    return false;
}

tessel::Result<std::vector<std::uint8_t>> inflateRaw(std::span<const std::uint8_t> in,
                                                     std::size_t expected) {
    // One byte of room beyond the recorded size shows an entry that claims
    // less than it holds, and gives zlib a real buffer for an empty entry.
    std::vector<std::uint8_t> out(expected + 1);
    z_stream zs{};
    // Negative window bits select raw deflate with no zlib header or trailer, which is how zip
    // stores data.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) {
        return {{}, fail("cannot start inflate")};
    }
    // zlib is always given a non-null input pointer, even for an empty entry.
    static const std::uint8_t empty = 0;
    // zlib's counters are 32-bit; both sizes are bounded well below that here.
    zs.next_in = const_cast<Bytef*>(in.empty() ? &empty : in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    // One Z_FINISH call, since the output buffer already holds the whole expected result.
    const int rc = inflate(&zs, Z_FINISH);
    const std::size_t produced = out.size() - zs.avail_out;
    inflateEnd(&zs);
    // Checked before rc: an entry that overfills the buffer does not reach Z_STREAM_END, and
    // without this order it would be reported as damaged.
    if (produced > expected) {
        return {{}, fail("entry is larger than its recorded size")};
    }
    if (rc != Z_STREAM_END) {
        return {{}, fail("compressed data is damaged or cut short")};
    }
    if (produced != expected) {
        return {{}, fail("entry is smaller than its recorded size")};
    }
    // Drops the spare byte.
    out.resize(expected);
    return {std::move(out), {}};
}

} // namespace

// Only the first entry with a matching name, in directory order, is read; later duplicates are
// never looked at.
tessel::Result<std::vector<std::uint8_t>> ReadZipEntry(std::span<const std::uint8_t> a,
                                                       std::string_view name) {
    std::size_t eocd = 0;
    if (!findEndOfDirectory(a, eocd)) {
        return {{}, fail("not a zip archive (no end of central directory)")};
    }
    // End-record offsets: entry count at 10, directory size at 12, directory offset at 16.
    const std::uint16_t entries = get16(a, eocd + 10);
    const std::uint32_t dirSize = get32(a, eocd + 12);
    const std::uint32_t dirOffset = get32(a, eocd + 16);
    // These all-ones values mean the real numbers are in a zip64 record.
    if (dirOffset == 0xffffffff || entries == 0xffff) {
        return {{}, fail("zip64 archives are not supported")};
    }
    // The directory must end at or before the end record. Since that record lies inside the
    // buffer, every directory read bounded by dirEnd is in bounds.
    if (std::size_t{dirOffset} + dirSize > eocd) {
        return {{}, fail("central directory lies outside the archive")};
    }

    std::size_t at = dirOffset;
    const std::size_t dirEnd = std::size_t{dirOffset} + dirSize;
    // The count comes from the end record, while each step uses that record's own lengths to find
    // the next one.
    for (std::uint32_t i = 0; i < entries; ++i) {
        if (at + kDirectoryEntrySize > dirEnd || get32(a, at) != kDirectoryEntrySig) {
            return {{}, fail("central directory is damaged")};
        }
        const std::uint16_t flags = get16(a, at + 8);
        const std::uint16_t method = get16(a, at + 10);
        const std::uint32_t crc = get32(a, at + 16);
        const std::uint32_t compressedSize = get32(a, at + 20);
        const std::uint32_t size = get32(a, at + 24);
        const std::uint16_t nameLen = get16(a, at + 28);
        const std::uint16_t extraLen = get16(a, at + 30);
        const std::uint16_t commentLen = get16(a, at + 32);
        const std::uint32_t localOffset = get32(a, at + 42);
        const std::size_t next = at + kDirectoryEntrySize + nameLen + extraLen + commentLen;
        // Checked before the name is read, so the name lies within the directory.
        if (next > dirEnd) {
            return {{}, fail("central directory is damaged")};
        }
        const std::string_view entryName(
            reinterpret_cast<const char*>(a.data() + at + kDirectoryEntrySize), nameLen);
        if (entryName != name) {
            at = next;
            continue;
        }

        if (flags & kFlagEncrypted) {
            return {{}, fail("entry \"" + std::string(name) + "\" is encrypted")};
        }
        if (compressedSize == 0xffffffff || size == 0xffffffff || localOffset == 0xffffffff) {
            return {{}, fail("zip64 entries are not supported")};
        }
        // Bounds the allocation in inflateRaw before any output buffer is made.
        if (size > kZipMaxEntrySize) {
            return {{}, fail("entry \"" + std::string(name) + "\" is too large")};
        }
        // The local header repeats the name and may carry a different extra
        // field; only its own lengths say where the data starts.
        if (std::size_t{localOffset} + kLocalHeaderSize > a.size() ||
            get32(a, localOffset) != kLocalHeaderSig) {
            return {{}, fail("local header of \"" + std::string(name) + "\" is missing")};
        }
        const std::size_t dataAt = std::size_t{localOffset} + kLocalHeaderSize +
                                   get16(a, localOffset + 26) + get16(a, localOffset + 28);
        // Compared by subtraction, so dataAt + compressedSize is never formed.
        if (dataAt > a.size() || a.size() - dataAt < compressedSize) {
            return {{}, fail("entry \"" + std::string(name) + "\" is cut short")};
        }
        const auto packed = a.subspan(dataAt, compressedSize);

        tessel::Result<std::vector<std::uint8_t>> out;
        if (method == kMethodStored) {
            // A stored entry must have equal sizes because its bytes are copied as they are.
            if (compressedSize != size) {
                return {{}, fail("stored entry has two different sizes")};
            }
            out.Value.assign(packed.begin(), packed.end());
        } else if (method == kMethodDeflated) {
            out = inflateRaw(packed, size);
            if (out.Err) {
                return out;
            }
        } else {
            return {{},
                    fail("entry \"" + std::string(name) + "\" uses compression method " +
                         std::to_string(method) + ", not stored or deflated")};
        }
        // The CRC covers the uncompressed bytes, whichever method produced them.
        const uLong actual =
            crc32(crc32(0L, Z_NULL, 0), out.Value.data(), static_cast<uInt>(out.Value.size()));
        if (actual != crc) {
            return {{}, fail("entry \"" + std::string(name) + "\" fails its CRC-32 check")};
        }
        return out;
    }
    return {{}, fail("no entry \"" + std::string(name) + "\"")};
}

// Sizes and offsets are written as 32-bit fields and counts as 16-bit ones; no zip64 records are
// produced.
std::vector<std::uint8_t> WriteZip(std::span<const ZipEntry> entries) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> directory;
    for (const ZipEntry& e : entries) {
        std::vector<std::uint8_t> packed;
        if (e.Stored) {
            packed = e.Data;
        } else {
            // compressBound covers the whole deflated output, so one Z_FINISH call completes the
            // stream; total_out then trims the unused room.
            packed.resize(compressBound(static_cast<uLong>(e.Data.size())) + 16);
            z_stream zs{};
            // Best compression, raw deflate with no zlib wrapper, and the default memory level of
            // 8.
            deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
            zs.next_in = const_cast<Bytef*>(e.Data.data());
            zs.avail_in = static_cast<uInt>(e.Data.size());
            zs.next_out = packed.data();
            zs.avail_out = static_cast<uInt>(packed.size());
            deflate(&zs, Z_FINISH);
            packed.resize(zs.total_out);
            deflateEnd(&zs);
        }
        const std::uint16_t method = e.Stored ? kMethodStored : kMethodDeflated;

        // The CRC covers the uncompressed data, as ReadZipEntry checks it.
        const auto crc = static_cast<std::uint32_t>(
            crc32(crc32(0L, Z_NULL, 0), e.Data.data(), static_cast<uInt>(e.Data.size())));
        // The local header's position, repeated in the central directory so a reader can find the
        // data.
        const auto offset = static_cast<std::uint32_t>(out.size());
        const auto nameLen = static_cast<std::uint32_t>(e.Name.size());

        put32(out, kLocalHeaderSig);
        put16(out, 20);     // version needed: deflate
        put16(out, 0x0800); // names are UTF-8
        put16(out, method);
        put16(out, 0);    // time
        put16(out, 0x21); // date: 1980-01-01
        put32(out, crc);
        put32(out, static_cast<std::uint32_t>(packed.size()));
        put32(out, static_cast<std::uint32_t>(e.Data.size()));
        put16(out, nameLen);
        // No extra field, so the data starts right after the name.
        put16(out, 0);
        out.insert(out.end(), e.Name.begin(), e.Name.end());
        out.insert(out.end(), packed.begin(), packed.end());

        // The central record repeats the local header's fields, adding the version made by,
        // comment length, disk, attributes and the local header's offset.
        put32(directory, kDirectoryEntrySig);
        put16(directory, 20); // made by
        put16(directory, 20);
        put16(directory, 0x0800);
        put16(directory, method);
        put16(directory, 0);
        put16(directory, 0x21);
        put32(directory, crc);
        put32(directory, static_cast<std::uint32_t>(packed.size()));
        put32(directory, static_cast<std::uint32_t>(e.Data.size()));
        put16(directory, nameLen);
        put16(directory, 0); // extra
        put16(directory, 0); // comment
        put16(directory, 0); // disk
        put16(directory, 0); // internal attributes
        put32(directory, 0); // external attributes
        put32(directory, offset);
        directory.insert(directory.end(), e.Name.begin(), e.Name.end());
    }
    // The directory follows the last entry's data.
    const auto dirOffset = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), directory.begin(), directory.end());
    // Two disk numbers of zero, the entry count twice (this disk and total), then the directory
    // size and offset and a zero comment length. These are the fields ReadZipEntry reads at
    // offsets 10, 12, 16 and 20.
    put32(out, kEndOfDirectorySig);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, dirOffset);
    put16(out, 0);
    return out;
}

} // namespace velkora
