#pragma once
// The update server's address and keys: the version file, on the maker's HTTPS server,
// path ending in "/version.txt". It is fixed when the program is linked, from
// the CMake cache variable VELKORA_UPDATE_URL; only that one small object
// changes with it, so a test build aimed at a local server is a relink.
//
// The default lies under ".invalid", which never resolves: an unconfigured
// build shows that the check failed and goes on, and no one can register the
// name and push programs to such builds.

namespace velkora {

extern const char* const kUpdateURL;

// The publisher's public keys that a release must be signed with, one or two
// (the second lets the publisher roll keys over), as 128 hexadecimal digits
// each (X then Y of the P-256 point): from the file named by the CMake cache
// variable VELKORA_UPDATE_KEYS, linked with the address. Empty for the
// default address, which never resolves: such a build refuses every update.
extern const char* const kUpdateKeys;

} // namespace velkora
