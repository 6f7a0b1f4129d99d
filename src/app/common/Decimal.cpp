#include "app/common/Decimal.h"

#include <limits>

namespace velkora {

std::optional<std::int64_t> ReadDecimal(std::string_view text) noexcept {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // Accumulated as a negative number, whose range reaches one further.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    bool held = false;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // Digits after the limit still have to be digits: read on.
        const int digit = c - '0';
        if (!held && value >= (kMin + digit) / 10) {
            value = value * 10 - digit;
        } else {
            held = true;
        }
    }
    if (negative) {
        return held ? kMin : value;
    }
    if (held || value == kMin) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return -value;
}

} // namespace velkora
