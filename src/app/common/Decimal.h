#pragma once
// Decimal numbers in text from outside (a server's keywords, the update file
// list): one reader, so that every caller agrees on what a number is.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velkora {

// The value of a whole decimal number with an optional sign ("+12", "-3",
// "0042"), held at the 64-bit limits when it goes beyond them; none for any
// other text: empty, a sign alone, spaces, any character but the digits.
// Each caller decides what a value out of its own range means.
std::optional<std::int64_t> ReadDecimal(std::string_view text) noexcept;

} // namespace velkora
