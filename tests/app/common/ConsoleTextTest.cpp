/*
 * Checks that PrintableText keeps readable UTF-8 as it is, the no-break space included, and turns
 * control bytes, C1 controls, invalid bytes and the backslash itself into visible escapes.
 */
#include "app/common/ConsoleText.h"

#include <gtest/gtest.h>

namespace velkora {
namespace {

TEST(PrintableText, EscapesWhatATerminalWouldObey) {
    // The backslash is doubled, so a real backslash before "x" cannot pass for an escape. The NUL
    // case needs its length of 5 to keep the byte in the string.
    const std::pair<std::string, std::string> cases[] = {
        {"Velkora 端到端 / 孤岛", "Velkora 端到端 / 孤岛"},
        {"clear\x1b[2Jscreen", "clear\\x1b[2Jscreen"},
        {"row\n 2  3 smooth", "row\\n 2  3 smooth"},
        {"a\rb\tc", "a\\rb\\tc"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"c1 \xC2\x9B"
         "31m",
         "c1 \\u009b31m"}, // U+009B, the one-byte CSI
        {"nbsp\xC2\xA0", "nbsp\xC2\xA0"},
        {"bad \xFF\xC3", "bad \\xff\\xc3"},
        {"back\\slash", "back\\\\slash"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(PrintableText(in), out) << out;
    }
}

} // namespace
} // namespace velkora
