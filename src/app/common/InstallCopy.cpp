/*
 * Installs a file by copying it to a uniquely named temporary file beside the destination,
 * checking the copy's byte count against the source's size twice (while copying and again on
 * disk), and only then renaming it over the destination, so any failed step leaves the destination
 * untouched. IsWholeExecutable reads at most the first 4096 bytes, finds the section table through
 * the MZ and PE headers there, and compares the file's size with the furthest end of any section's
 * raw data.
 */
#include "app/common/InstallCopy.h"

#include "app/common/FileOps.h"
#include "app/common/Utility.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <random>
#include <system_error>
#include <vector>

namespace velkora {

namespace {

// Little-endian: bytes 01 02 00 00 give 0x201, or 513.
std::uint32_t readU32(const std::vector<unsigned char>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint16_t readU16(const std::vector<unsigned char>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// Unique per attempt: two starts racing to install must not write one file.
std::string temporaryBeside(const std::string& destination) {
    // Thirty-two random bits as eight hex digits: a draw of 42 gives
    // "<destination>.0000002a.part".
    std::random_device random;
    return destination + FormatPrintf(".%08x.part", static_cast<unsigned>(random()));
}

tessel::Error failed(const std::string& what, const std::string& path, const std::string& why) {
    return tessel::Error::New(what + " " + path + ": " + why);
}

} // namespace

tessel::Error InstallCopy(const std::string& destination, const std::string& source) {
    std::error_code ec;
    // Taken before reading; a source that grows or shrinks during the copy then fails the
    // comparison below.
    const auto expected = std::filesystem::file_size(PathFromUTF8(source), ec);
    if (ec) {
        return failed("cannot read", source, ec.message());
    }
    std::ifstream in(PathFromUTF8(source), std::ios::binary);
    if (!in) {
        return failed("cannot open", source, "the file cannot be opened for reading");
    }
    const std::string temporary = temporaryBeside(destination);
    tessel::Error result;
    {
        std::ofstream out(PathFromUTF8(temporary), std::ios::binary | std::ios::trunc);
        if (!out) {
            return failed("cannot create", temporary, "the file cannot be made");
        }
        std::array<char, 64 * 1024> buffer{};
        std::uintmax_t copied = 0;
        // The last read may fill only part of the buffer; gcount gives what arrived, and the end
        // of the file stops the loop on the next pass.
        while (in) {
            in.read(buffer.data(), buffer.size());
            const std::streamsize got = in.gcount();
            if (got <= 0) {
                break;
            }
            if (!out.write(buffer.data(), got)) {
                break;
            }
            copied += static_cast<std::uintmax_t>(got);
        }
        out.flush();
        // Reaching the end of the file sets only eof and fail, so bad alone marks a read that
        // actually failed.
        if (in.bad()) {
            result = failed("cannot read", source, "reading stopped part way");
        } else if (!out) {
            result =
                failed("cannot write", temporary, "writing stopped part way (is the disk full?)");
        }
        out.close();
        // A failed close sets the stream's failbit, which is checked here only when no earlier
        // step has already failed.
        if (!result && !out) {
            result = failed("cannot write", temporary, "closing the file failed");
        }
        // Catches a short copy that set no error flag, such as a source that changed size after it
        // was measured.
        if (!result && copied != expected) {
            result = failed("cannot copy", source,
                            FormatPrintf("%llu of %llu bytes were copied",
                                         static_cast<unsigned long long>(copied),
                                         static_cast<unsigned long long>(expected)));
        }
    }
    if (!result) {
        // The temporary file is measured again after closing, so what the disk holds is checked as
        // well as what the stream reported.
        const auto written = std::filesystem::file_size(PathFromUTF8(temporary), ec);
        if (ec || written != expected) {
            result = failed("cannot copy", temporary, "the copy on disk is not whole");
        }
    }
    if (!result) {
        // A scanner opens the new file at once; the rename waits it out.
        if (tessel::Error err = ReplaceFile(temporary, destination)) {
            // The rename's own error code is kept beneath the new message.
            result = tessel::Error::New("cannot replace " + destination + ": " + err.Message(),
                                        err.Code());
        }
    }
    // Any failure, including a failed rename, leaves the temporary file to remove; the result of
    // removing it is ignored.
    if (result) {
        // A leftover that cannot go now goes at a later start.
        (void)RemoveFile(temporary);
    }
    return result;
}

bool IsWholeExecutable(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(PathFromUTF8(path), ec);
    if (ec) {
        return false;
    }
    std::ifstream in(PathFromUTF8(path), std::ios::binary);
    std::vector<unsigned char> head(4096);
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    // At least 0x40 bytes are needed so that the PE offset stored at 0x3C can be read.
    if (head.size() < 0x40 || head[0] != 'M' || head[1] != 'Z') {
        return false;
    }
    // Offset of the "PE\0\0" signature; it and the 20-byte file header after it must lie within
    // the bytes read.
    const std::uint64_t pe = readU32(head, 0x3C);
    constexpr std::uint64_t kFileHeader = 20;
    constexpr std::uint64_t kSection = 40;
    if (pe + 4 + kFileHeader > head.size() || head[pe] != 'P' || head[pe + 1] != 'E' ||
        head[pe + 2] != 0 || head[pe + 3] != 0) {
        return false;
    }
    // The section count is at offset 2 of the file header and the optional header's size at offset
    // 16, each counted from just after the signature.
    const std::uint16_t sections = readU16(head, static_cast<std::size_t>(pe + 6));
    const std::uint16_t optionalHeader = readU16(head, static_cast<std::size_t>(pe + 20));
    // The section table follows the optional header, 40 bytes per section: with the signature at
    // 0x80 and an optional header of 240 bytes it starts at 392.
    const std::uint64_t table = pe + 4 + kFileHeader + optionalHeader;
    if (sections == 0 || table + sections * kSection > head.size()) {
        return false;
    }
    // Starts at the table's end, so a file with no section data must still hold all its headers:
    // three sections after 392 need 512 bytes.
    std::uint64_t end = table + sections * kSection;
    for (std::uint16_t i = 0; i < sections; ++i) {
        const auto at = static_cast<std::size_t>(table + i * kSection);
        // Each entry gives the raw data's size at byte 16 and its file offset at byte 20; an empty
        // section adds nothing.
        const std::uint64_t rawSize = readU32(head, at + 16);
        const std::uint64_t rawPointer = readU32(head, at + 20);
        if (rawSize > 0) {
            end = std::max(end, rawPointer + rawSize);
        }
    }
    // A section at 0x400 with 0x200 bytes of raw data needs a file of at least 0x600 bytes;
    // anything shorter is treated as cut short.
    return size >= end;
}

} // namespace velkora
