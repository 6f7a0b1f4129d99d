#pragma once
// A strict JSON reader that hands each value to a handler as it is read,
// without building a document. Files from outside decide how deep values nest
// and how many keys an object has, so the reader keeps both cheap: nesting is
// limited (a deeper document is malformed) and work grows linearly with the
// input, whatever the number of keys.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkora {

inline constexpr std::size_t kMaxJsonDepth = 64;

// A number as written. Integer: no fraction and no exponent; its magnitude is
// exact unless Overflow (beyond 64 bits).
struct JsonNumber {
    std::string_view Raw;
    bool Integer = false;
    bool Negative = false;
    bool Overflow = false;
    std::uint64_t Magnitude = 0;
};

class JsonHandler {
public:
    virtual ~JsonHandler() = default;
    virtual void BeginObject() = 0;
    virtual void Key(std::string key) = 0;
    virtual void EndObject() = 0;
    virtual void BeginArray() = 0;
    virtual void EndArray() = 0;
    virtual void String(std::string value) = 0;
    virtual void Number(const JsonNumber& value) = 0;
    virtual void Bool(bool value) = 0;
    virtual void Null() = 0;
};

struct JsonError {
    std::size_t Offset = 0; // byte offset in the input where reading stopped
    std::string Text;
};

// Reads one JSON value (RFC 8259; a leading UTF-8 byte order mark is
// skipped) and nothing after it but white space. Strings must be valid UTF-8.
// On an error the handler has seen the events before it.
std::optional<JsonError> ReadJson(std::string_view text, JsonHandler& handler,
                                  std::size_t maxDepth = kMaxJsonDepth);

// The JSON text of a string value, quotes included.
std::string QuoteJson(std::string_view text);

} // namespace velkora
