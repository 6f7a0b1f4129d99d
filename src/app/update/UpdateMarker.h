#pragma once
// What the install folder remembers between starts about an executable that
// an update put in place: the version file's contents it came with and its
// listed digest. Two such records keep a bad release from taking over the
// program again and again:
//   Name + ".restarted"  written once the new executable is in place (a
//                        swap that failed is tried again at the next start):
//                        a release gets one restart, however its list looks;
//   Name + ".rejected"   written when the new executable could not start and
//                        the previous one was put back.
// Both only count while the version file holds the same contents.
// A third says that a release's first start is being judged:
//   Name + ".watched"    written by the copy that starts the new executable
//                        and watches it, naming that watcher; removed when
//                        the watch has its answer. Found with its watcher
//                        gone, the release's own start judges it.

#include <cstdint>
#include <optional>
#include <string>

namespace velkora {

struct UpdateMarker {
    std::string Version;       // the version file's whole body, byte for byte
    std::string ExecutableMD5; // the digest the list gave the executable
};

inline constexpr const char* kRestartedSuffix = ".restarted";
inline constexpr const char* kRejectedSuffix = ".rejected";
inline constexpr const char* kWatchedSuffix = ".watched";

// Nothing when the file is missing or is not a record written by WriteUpdateMarker.
std::optional<UpdateMarker> ReadUpdateMarker(const std::string& path);

// Writes the record beside its final name first and renames it over, so a
// start never reads half a record. False when it could not be written.
bool WriteUpdateMarker(const std::string& path, const UpdateMarker& marker);

// Who judges a release's first start, and which executable it is.
struct WatchMarker {
    std::uint32_t WatcherId = 0;        // the watching process's id
    std::uint64_t WatcherStartTime = 0; // and its start, as the system gives it
    std::string ExecutableMD5;          // the digest of the executable judged
    // The watcher is a copy of the judged release itself, which took the
    // watch over from a watcher that had ended. Records written before this
    // was kept read as false.
    bool JudgedBySelf = false;
    bool operator==(const WatchMarker&) const = default;
};

std::optional<WatchMarker> ReadWatchMarker(const std::string& path);
bool WriteWatchMarker(const std::string& path, const WatchMarker& marker);

// The signed release installed now, which a release must not go below:
//   Name + ".release"          its number and version text; raised only once
//                              the release is in. Missing means 0, so the
//                              first signed release is taken.
//   Name + ".release-pending"  the release whose new executable is being
//                              started; it becomes Name + ".release" once
//                              the restart watch sees the new program up,
//                              and is dropped when the release is rolled back.
struct InstalledRelease {
    std::uint64_t Number = 0;
    std::string Version; // the version file's whole body
};

inline constexpr const char* kReleaseSuffix = ".release";
inline constexpr const char* kPendingReleaseSuffix = ".release-pending";

// Nothing when the file is missing or is not a record written by WriteInstalledRelease.
std::optional<InstalledRelease> ReadInstalledRelease(const std::string& path);

// Written like WriteUpdateMarker: beside its name, flushed, renamed over.
bool WriteInstalledRelease(const std::string& path, const InstalledRelease& release);

// The restart watch saw the new program start: the pending release becomes
// the installed one. False when there was none or it could not be written.
bool PromotePendingRelease(const std::string& rootDirectory, const std::string& name);

// The release was rolled back: it never becomes the installed one.
void DropPendingRelease(const std::string& rootDirectory, const std::string& name);

} // namespace velkora
