/*
 * Checks Text, which turns UTF-8 into NUL-terminated UTF-16, and its inverse FromUTF16, plus the
 * HIWORD and MAKEINTRESOURCE helpers. A parameterised table pins the exact output units for valid
 * input and for broken input, where the expected lists show each rejected byte or sequence
 * replaced by 0xFFFD units. A brute-force loop builds the UTF-8 of every scalar value by hand. It
 * requires Text to give one unit below 0x10000 and two above, and FromUTF16 to give back the same
 * bytes.
 */
#include "api/win/win.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tessel {
namespace {

// Copies the converted units into a vector so gtest can compare them with the expected list and
// print both on a mismatch.
std::vector<std::uint16_t> units(const UTF16Text& text) {
    return {text.begin(), text.end()};
}

struct TextCase {
    const char* Name;
    std::string Input;
    std::vector<std::uint16_t> Expected;
};

class TextConversion : public testing::TestWithParam<TextCase> {};

TEST_P(TextConversion, ConvertsToUTF16) {
    const TextCase& c = GetParam();
    const UTF16Text out = Text(c.Input);
    EXPECT_EQ(units(out), c.Expected);
    // Reads one past the last unit, where Text must leave a terminating zero so c_str() ends
    // properly; in the Empty case index 0 is that terminator.
    EXPECT_EQ(out.c_str()[out.size()], 0) << "the buffer ends with a NUL unit";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextConversion,
    testing::Values(
        TextCase{"Empty", "", {}},
        TextCase{"Ascii", "Velkora", {'V', 'e', 'l', 'k', 'o', 'r', 'a'}},
        TextCase{"TwoByte", "\xC3\xA9", {0x00E9}},
        TextCase{"Chinese", "\xE7\xBB\xB4\xE6\x8A\xA4", {0x7EF4, 0x62A4}},
        TextCase{"AboveBmpIsSurrogatePair", "a\xF0\x9F\x98\x80z", {'a', 0xD83D, 0xDE00, 'z'}},
        TextCase{"HighestCharacter", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
        TextCase{"LoneContinuation", "a\x80z", {'a', 0xFFFD, 'z'}},
        TextCase{"InvalidLead", "\xFF\xFE", {0xFFFD, 0xFFFD}},
        TextCase{"TruncatedAtEnd", "ok\xE2\x82", {'o', 'k', 0xFFFD}},
        TextCase{"BrokenSequenceRereadsNextByte",
                 "\xE2\x82"
                 "A",
                 {0xFFFD, 'A'}},
        TextCase{"BrokenByNewLead", "\xE2\xC3\xA9", {0xFFFD, 0x00E9}},
        TextCase{"Overlong", "\xC0\xAF", {0xFFFD, 0xFFFD}},
        TextCase{"OverlongThreeByte", "\xE0\x80\xAF", {0xFFFD, 0xFFFD, 0xFFFD}},
        TextCase{"EncodedSurrogate", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
        TextCase{"AboveUnicode", "\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}}),
    [](const testing::TestParamInfo<TextCase>& param) { return std::string(param.param.Name); });

// Every Unicode scalar value survives UTF-8 -> UTF-16 -> UTF-8 unchanged, and
// comes out of Text as one unit or one surrogate pair.
TEST(Text, RoundTripsEveryScalarValue) {
    // Starts at 1 because Text throws std::invalid_argument on a NUL, as RefusesTextHoldingNul
    // checks.
    for (char32_t cp = 1; cp <= 0x10FFFF; ++cp) {
        // Surrogate code points are not scalar values; the EncodedSurrogate case shows Text
        // replaces their UTF-8 form, so they could not round-trip.
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            continue;
        }
        std::string utf8;
        if (cp < 0x80) {
            utf8 = {static_cast<char>(cp)};
        } else if (cp < 0x800) {
            utf8 = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        } else if (cp < 0x10000) {
            utf8 = {static_cast<char>(0xE0 | (cp >> 12)),
                    static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                    static_cast<char>(0x80 | (cp & 0x3F))};
        } else {
            utf8 = {static_cast<char>(0xF0 | (cp >> 18)),
                    static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                    static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                    static_cast<char>(0x80 | (cp & 0x3F))};
        }
        const UTF16Text wide = Text(utf8);
        // Values from 0x10000 up need a surrogate pair; everything below fits in one unit.
        ASSERT_EQ(wide.size(), cp < 0x10000 ? 1u : 2u)
            << std::hex << static_cast<std::uint32_t>(cp);
        ASSERT_EQ(FromUTF16(wide.c_str()), utf8) << std::hex << static_cast<std::uint32_t>(cp);
    }
}

TEST(Text, RefusesTextHoldingNul) {
    using namespace std::string_view_literals;
    EXPECT_THROW(Text("before\0after"sv), std::invalid_argument);
    EXPECT_THROW(Text("\0"sv), std::invalid_argument);
}

TEST(FromUTF16, RoundTripsAndReplacesUnpairedSurrogates) {
    const std::string text = "\xE6\xB5\x81\xE7\x95\x85 \xF0\x9F\x98\x80 ok";
    EXPECT_EQ(FromUTF16(Text(text).c_str()), text);

    // The trailing 0 ends the units for the one-argument FromUTF16; the high surrogate before 'b'
    // and the low one with no high before it are both unpaired.
    const UTF16Char unpaired[] = {'a', 0xD800, 'b', 0xDC00, 0};
    EXPECT_EQ(FromUTF16(unpaired), "a\xEF\xBF\xBD"
                                   "b\xEF\xBF\xBD");
    EXPECT_EQ(FromUTF16(unpaired, 1), "a") << "stops after the given number of units";
    EXPECT_EQ(FromUTF16(nullptr), "");
}

TEST(ValueHelpers, HiwordAndIntResource) {
    EXPECT_EQ(HIWORD(0x12345678u), 0x1234);
    EXPECT_EQ(HIWORD(0xFFFF0000u), 0xFFFF);
    EXPECT_EQ(HIWORD(0x0000FFFFu), 0);
    // The resource id travels in the pointer value itself, so casting back yields the same
    // integer.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(MAKEINTRESOURCE(32512)), 32512u);
}

} // namespace
} // namespace tessel
