/*
 * Checks the three UTF-8 helpers against each other. DecodeUTF8 reads the first character of a
 * text and reports its value, how many bytes it took and whether they were well formed.
 * IsValidUTF8 judges a whole text, and AppendUTF8 encodes one code point. The Decode table also
 * requires IsValidUTF8 to agree with DecodeUTF8 on exactly the bytes DecodeUTF8 consumed, and the
 * round trip ties encoding back to decoding.
 */
#include "api/UTF8.h"

#include <gtest/gtest.h>

#include <string>

namespace tessel {
namespace {

// One row of the Decode table. Name becomes the test's name suffix, and Value is compared only
// when Valid is true, so the ill-formed rows leave it 0.
struct DecodeCase {
    const char* Name;
    std::string Input;
    char32_t Value;
    std::size_t Length;
    bool Valid;
};

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, ReadsOneCharacter) {
    const DecodeCase& c = GetParam();
    const UTF8Char got = DecodeUTF8(c.Input);
    EXPECT_EQ(got.Valid, c.Valid);
    EXPECT_EQ(got.Length, c.Length);
    if (c.Valid) {
        EXPECT_EQ(got.Value, c.Value);
    }
    // The bytes DecodeUTF8 consumed must get the same verdict from IsValidUTF8. For CutShort both
    // bytes are consumed and the pair is invalid; for OverlongTwoByte only the lead byte is
    // consumed, and it alone is invalid.
    EXPECT_EQ(IsValidUTF8(c.Input.substr(0, got.Length)), c.Valid);
}

// The boundaries of each length, and every way a sequence can be ill-formed;
// the length of an ill-formed one is where a decoder resumes.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decode,
    testing::Values(DecodeCase{"Ascii", "A", U'A', 1, true},
                    DecodeCase{"Nul", std::string(1, '\0'), 0, 1, true},
                    DecodeCase{"TwoByteLowest", "\xC2\x80", 0x80, 2, true},
                    DecodeCase{"ThreeByteLowest", "\xE0\xA0\x80", 0x800, 3, true},
                    DecodeCase{"LastBeforeSurrogates", "\xED\x9F\xBF", 0xD7FF, 3, true},
                    DecodeCase{"FourByteLowest", "\xF0\x90\x80\x80", 0x10000, 4, true},
                    DecodeCase{"Highest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
                    DecodeCase{"OnlyTheFirstCharacter", "\xC3\xA9z", 0xE9, 2, true},
                    DecodeCase{"LoneContinuation", "\x80", 0, 1, false},
                    DecodeCase{"OverlongTwoByte", "\xC0\xAF", 0, 1, false},
                    DecodeCase{"OverlongThreeByte", "\xE0\x80\xAF", 0, 1, false},
                    DecodeCase{"Surrogate", "\xED\xA0\x80", 0, 1, false},
                    DecodeCase{"AboveUnicode", "\xF4\x90\x80\x80", 0, 1, false},
                    DecodeCase{"LeadF5", "\xF5\x80\x80\x80", 0, 1, false},
                    DecodeCase{"CutShort", "\xE7\xBB", 0, 2, false},
                    DecodeCase{"BrokenByAscii", "\xF0\x9F\x98z", 0, 3, false}),
    [](const testing::TestParamInfo<DecodeCase>& param) { return param.param.Name; });

TEST(IsValidUTF8, JudgesTheWholeText) {
    EXPECT_TRUE(IsValidUTF8(""));
    EXPECT_TRUE(IsValidUTF8("Velkora \xE7\xBB\xB4\xE6\x8A\xA4 \xF0\x9F\x98\x80"));
    EXPECT_FALSE(IsValidUTF8("Velkora \xE7\xBB")) << "cut short at the end";
    EXPECT_FALSE(IsValidUTF8("\xFF Velkora")) << "bad at the start";
}

TEST(AppendUTF8, RoundTripsEveryLength) {
    // These are both sides of each encoded-length boundary, up to the highest code point. Length
    // equal to text.size() shows that AppendUTF8 wrote exactly one character into the empty
    // string.
    for (const char32_t cp :
         {U'\0', U'A', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
          char32_t{0xFFFD}, char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
        std::string text;
        AppendUTF8(text, cp);
        const UTF8Char back = DecodeUTF8(text);
        // The cast makes the failing code point print as a hex number rather than as a character.
        EXPECT_TRUE(back.Valid) << std::hex << static_cast<unsigned>(cp);
        EXPECT_EQ(back.Value, cp);
        EXPECT_EQ(back.Length, text.size());
    }
}

} // namespace
} // namespace tessel
