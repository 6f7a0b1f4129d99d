#include "app/common/Decimal.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace velkora {
namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

TEST(ReadDecimal, WholeNumbersWithASignAndNothingElse) {
    const struct {
        std::string Text;
        std::optional<std::int64_t> Value;
    } cases[] = {
        {"0", 0},
        {"12", 12},
        {"+12", 12},
        {"-12", -12},
        {"0042", 42},
        {"-0", 0},
        {"9223372036854775807", kMax},
        {"-9223372036854775808", kMin},
        // Beyond 64 bits the value is held at the limit, however long.
        {"9223372036854775808", kMax},
        {"-9223372036854775809", kMin},
        {"123456789012345678901234567890", kMax},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.5", std::nullopt},
        {"0x10", std::nullopt},
        {"--1", std::nullopt},
        {"1e3", std::nullopt},
        // A bad character after the limit still makes the text no number.
        {"99999999999999999999x", std::nullopt},
        {"\xEF\xBC\x91", std::nullopt}, // a full-width digit one
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadDecimal(c.Text), c.Value) << '"' << c.Text << '"';
    }
}

} // namespace
} // namespace velkora
