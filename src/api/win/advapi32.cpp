/*
 * Reads, writes and removes values under HKEY_CURRENT_USER; key paths and names are UTF-8,
 * converted to UTF-16 for each call. Reads go through readValue, which opens the key, asks for the
 * size and reads, asking again when the value grows in between. Writes go through writeValue,
 * which opens or creates the key. Failures come back as an Error that names the key and value and
 * carries the system's text. A missing value or key counts as already removed.
 */
#include "api/win/advapi32Procs.h"

#include "api/win/advapi32.h"

#include "api/win/kernel32.h"

namespace tessel::advapi32 {

// One table, made on the first call; Bind fills it, and every registry call below reads its
// procedures from it.
ProcTable& Procs() {
    static ProcTable table;
    return table;
}

Error Bind() {
    return BindTable(Procs());
}

} // namespace tessel::advapi32

namespace tessel {

using advapi32::Procs;

namespace {

// "cannot write", key `Software\X` and name `Size` give "cannot write Software\X\Size: " followed
// by the system's text; an empty name adds no backslash.
Error registryError(const char* what, const std::string& key, const std::string& name, LONG code) {
    return Error::New(std::string(what) + " " + key + (name.empty() ? "" : "\\" + name) + ": " +
                      SystemErrorMessage(static_cast<std::uint32_t>(code)));
}

// The key opened for `access`, or null (with the system's code in *code).
HKEY openKey(const std::string& key, REGSAM access, LONG* code) {
    HKEY opened = nullptr;
    *code = Procs().RegOpenKeyExW(HKEY_CURRENT_USER, Text(key).c_str(), 0, access, &opened);
    return *code == ERROR_SUCCESS ? opened : nullptr;
}

// Closes the key on every return path of the function that holds it.
struct KeyCloser {
    HKEY Key;
    ~KeyCloser() {
        if (Key != nullptr) {
            Procs().RegCloseKey(Key);
        }
    }
};

// The value's bytes and type, or empty.
std::optional<std::vector<std::uint8_t>> readValue(const std::string& key, const std::string& name,
                                                   DWORD* type) {
    LONG code = 0;
    HKEY opened = openKey(key, KEY_QUERY_VALUE, &code);
    if (opened == nullptr) {
        return std::nullopt;
    }
    KeyCloser closer{opened};
    const UTF16Text valueName = Text(name);
    // The value may change between the size and the read: asked again then.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // The first query passes no buffer and only learns the size and type.
        DWORD size = 0;
        if (Procs().RegQueryValueExW(opened, valueName.c_str(), nullptr, type, nullptr, &size) !=
            ERROR_SUCCESS) {
            return std::nullopt;
        }
        std::vector<std::uint8_t> bytes(size);
        code =
            Procs().RegQueryValueExW(opened, valueName.c_str(), nullptr, type, bytes.data(), &size);
        if (code == ERROR_SUCCESS) {
            // A value that shrank since the size query comes back shorter, so the buffer is cut to
            // what was read.
            bytes.resize(size);
            return bytes;
        }
        // ERROR_MORE_DATA means the value grew, and the loop asks for the size again; after four
        // such tries the read gives up.
        if (code != ERROR_MORE_DATA) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

Error writeValue(const std::string& key, const std::string& name, DWORD type,
                 const std::uint8_t* data, std::size_t size) {
    HKEY created = nullptr;
    // Opens the key, or creates it when it is missing.
    LONG code = Procs().RegCreateKeyExW(HKEY_CURRENT_USER, Text(key).c_str(), 0, nullptr, 0,
                                        KEY_SET_VALUE, nullptr, &created, nullptr);
    if (code != ERROR_SUCCESS) {
        return registryError("cannot open", key, "", code);
    }
    KeyCloser closer{created};
    code = Procs().RegSetValueExW(created, Text(name).c_str(), 0, type, data,
                                  static_cast<DWORD>(size));
    if (code != ERROR_SUCCESS) {
        return registryError("cannot write", key, name, code);
    }
    return {};
}

} // namespace

// Only REG_SZ and REG_EXPAND_SZ are text; an expandable value is returned as stored, unexpanded.
std::optional<std::string> ReadUserText(const std::string& key, const std::string& name) {
    DWORD type = 0;
    auto bytes = readValue(key, name, &type);
    if (!bytes || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return std::nullopt;
    }
    // Stored with or without its NUL, maybe an odd byte count: up to the
    // first NUL of whole units.
    UTF16Text units(bytes->size() / 2, UTF16Char{0});
    for (std::size_t i = 0; i < units.size(); ++i) {
        // Little-endian pairs: bytes 0x41 0x00 give 'A'. Five bytes give two units, and the odd
        // byte is dropped.
        units[i] = static_cast<UTF16Char>((*bytes)[2 * i] | ((*bytes)[2 * i + 1] << 8));
    }
    if (const auto nul = units.find(UTF16Char{0}); nul != UTF16Text::npos) {
        units.resize(nul);
    }
    return FromUTF16(units.c_str(), units.size());
}

std::optional<std::vector<std::uint8_t>> ReadUserBytes(const std::string& key,
                                                       const std::string& name) {
    DWORD type = 0;
    // The type is not checked here, so a value of any type comes back as bytes.
    return readValue(key, name, &type);
}

Error WriteUserText(const std::string& key, const std::string& name, const std::string& text) {
    const UTF16Text wide = Text(text);
    // The size includes the NUL: "ab" is 3 units, so 6 bytes are written.
    return writeValue(key, name, REG_SZ, reinterpret_cast<const std::uint8_t*>(wide.c_str()),
                      (wide.size() + 1) * sizeof(UTF16Char));
}

Error WriteUserBytes(const std::string& key, const std::string& name,
                     const std::vector<std::uint8_t>& bytes) {
    return writeValue(key, name, REG_BINARY, bytes.data(), bytes.size());
}

Error DeleteUserValue(const std::string& key, const std::string& name) {
    LONG code = 0;
    HKEY opened = openKey(key, KEY_SET_VALUE, &code);
    if (opened == nullptr) {
        // A key that is not there has no value to remove, which counts as success.
        return code == ERROR_FILE_NOT_FOUND ? Error{} : registryError("cannot open", key, "", code);
    }
    KeyCloser closer{opened};
    code = Procs().RegDeleteValueW(opened, Text(name).c_str());
    if (code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND) {
        return registryError("cannot remove", key, name, code);
    }
    return {};
}

Error DeleteUserKey(const std::string& key) {
    // The platform refuses to remove a key that still has subkeys; a key that is missing counts as
    // removed.
    const LONG code = Procs().RegDeleteKeyW(HKEY_CURRENT_USER, Text(key).c_str());
    if (code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND) {
        return registryError("cannot remove", key, "", code);
    }
    return {};
}

} // namespace tessel
