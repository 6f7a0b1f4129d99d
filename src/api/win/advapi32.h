#pragma once
// advapi32: values of the current user's registry (HKEY_CURRENT_USER). `key`
// is a path below it ("Software\\Microsoft\\..."), `name` a value's name.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/win/win.h"

namespace tessel {

// A text value (REG_SZ or REG_EXPAND_SZ, unexpanded) in UTF-8; empty when
// the key or the value is missing, or the value is of another type.
std::optional<std::string> ReadUserText(const std::string& key, const std::string& name);
// A value's bytes whatever its type; empty when the key or value is missing.
std::optional<std::vector<std::uint8_t>> ReadUserBytes(const std::string& key,
                                                       const std::string& name);
// Writes a REG_SZ value, making the key when it is missing.
Error WriteUserText(const std::string& key, const std::string& name, const std::string& text);
// Writes a REG_BINARY value, making the key when it is missing.
Error WriteUserBytes(const std::string& key, const std::string& name,
                     const std::vector<std::uint8_t>& bytes);
// Removes a value; a missing key or value is no error.
Error DeleteUserValue(const std::string& key, const std::string& name);
// Removes a key that has no subkeys; a missing key is no error.
Error DeleteUserKey(const std::string& key);

} // namespace tessel
