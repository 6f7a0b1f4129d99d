#pragma once
// Putting the program's file into its install folder so that an interrupted
// copy (a full disk, an antivirus, a crash) can never leave a half file where
// every later start would launch it.

#include "api/Error.h"

#include <string>

namespace velkora {

// Copies `source` to a temporary file beside `destination`, checks that every
// byte arrived, and only then renames it over `destination`. On any failure the
// temporary file is removed, `destination` is as it was, and the error says
// which step failed. Paths are UTF-8.
tessel::Error InstallCopy(const std::string& destination, const std::string& source);

// Whether `path` holds a whole Windows executable: its headers are there and
// the file reaches the end of every section they list. A copy cut short
// fails this; it says nothing about whether the code inside is sound.
bool IsWholeExecutable(const std::string& path);

} // namespace velkora
