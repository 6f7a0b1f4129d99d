/*
 * Runs tables of argument lists through ParseCommandLine with the program name Velkora.exe. Each
 * row checks the Debug and Minimized flags, the exit code and the message. An exit code of -1
 * means the start goes on with an empty message. Both 0 (help) and 2 (an error) come with the
 * usage text, which names the program.
 */
#include "app/desktop/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkora {
namespace {

// Each row gives the arguments after the program name, the Debug flag expected, the exit code, and
// a piece the message must hold.
struct Case {
    std::vector<std::string> Args;
    bool Debug;
    int ExitCode; // -1: go on
    // MessagePart is only looked for when ExitCode is 0 or 2.
    const char* MessagePart;
};

// The table shows several rules. A later -debug=false overrides an earlier -debug. A lone - or --
// stops parsing, and -- after flags ends them without error. Names match case-sensitively and take
// one or two dashes, never three. A help flag wins even when an undefined flag follows it.
TEST(ParseCommandLine, OptionSyntaxTable) {
    const std::vector<Case> cases = {
        {{}, false, -1, ""},
        {{"-debug"}, true, -1, ""},
        {{"--debug"}, true, -1, ""},
        {{"-debug=true"}, true, -1, ""},
        {{"--debug=false"}, false, -1, ""},
        {{"-debug", "-debug=false"}, false, -1, ""},
        // The first non-option ends parsing; whatever follows is ignored.
        {{"game.cfg", "-debug"}, false, -1, ""},
        {{"-debug", "true", "-nonsense"}, true, -1, ""},
        {{"-", "-debug"}, false, -1, ""},
        {{"--", "-debug"}, false, -1, ""},
        {{"-debug", "--", "-nonsense"}, true, -1, ""},
        // Errors end with status 2 and the usage.
        {{"-verbose"}, false, 2, "flag provided but not defined: -verbose"},
        {{"-debug=yes"}, false, 2, "invalid boolean value \"yes\""},
        {{"-debug="}, false, 2, "invalid boolean value \"\""},
        {{"-Debug"}, false, 2, "not defined: -Debug"},
        {{"---debug"}, false, 2, "bad flag syntax"},
        {{"-=true"}, false, 2, "bad flag syntax"},
        {{"-debug", "-x"}, false, 2, "not defined: -x"},
        // Help ends with status 0 and the usage.
        {{"-h"}, false, 0, "Usage of Velkora.exe:"},
        {{"--help"}, false, 0, "-debug"},
        {{"-debug", "-help", "-nonsense"}, false, 0, "Usage of"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.Args) {
            joined += "[" + a + "]";
        }
        // The arguments are joined in brackets, so an empty argument shows as [] and the failing
        // row is named in the trace.
        SCOPED_TRACE(joined);
        const CommandLineOptions got = ParseCommandLine(c.Args, "Velkora.exe");
        EXPECT_EQ(got.ExitCode, c.ExitCode);
        // When the start goes on, Debug is checked and no message may be produced.
        if (c.ExitCode < 0) {
            EXPECT_EQ(got.Debug, c.Debug);
            EXPECT_TRUE(got.Message.empty());
        } else {
            // Help and errors alike must hold both the expected part and the usage header.
            EXPECT_NE(got.Message.find(c.MessagePart), std::string::npos) << got.Message;
            EXPECT_NE(got.Message.find("Usage of Velkora.exe:"), std::string::npos);
        }
    }
}

// The start at sign-in: "-minimized" beside "-debug", in the same syntax.
TEST(ParseCommandLine, MinimizedTable) {
    // Minimized takes the same boolean syntax as Debug, and a misspelt name is an undefined flag
    // that exits with 2.
    struct MinimizedCase {
        std::vector<std::string> Args;
        bool Minimized;
        bool Debug;
        int ExitCode;
    };
    const std::vector<MinimizedCase> cases = {
        {{}, false, false, -1},
        {{"-minimized"}, true, false, -1},
        {{"--minimized"}, true, false, -1},
        {{"-minimized=false"}, false, false, -1},
        {{"-debug", "-minimized"}, true, true, -1},
        {{"-minimized", "game.cfg", "-debug"}, true, false, -1},
        {{"-minimized=maybe"}, false, false, 2},
        {{"-minimised"}, false, false, 2},
    };
    for (const MinimizedCase& c : cases) {
        // Only the first argument names the row in the trace, and an empty list shows as (none).
        SCOPED_TRACE(c.Args.empty() ? std::string("(none)") : c.Args.front());
        const CommandLineOptions got = ParseCommandLine(c.Args, "Velkora.exe");
        EXPECT_EQ(got.ExitCode, c.ExitCode) << got.Message;
        if (c.ExitCode < 0) {
            EXPECT_EQ(got.Minimized, c.Minimized);
            EXPECT_EQ(got.Debug, c.Debug);
        }
    }
    // The error names both the bad value and the option it was given to.
    const CommandLineOptions bad = ParseCommandLine({{"-minimized=maybe"}}, "Velkora.exe");
    EXPECT_NE(bad.Message.find("invalid boolean value \"maybe\" for -minimized"), std::string::npos)
        << bad.Message;
    // --help documents the option.
    const CommandLineOptions help = ParseCommandLine({{"--help"}}, "Velkora.exe");
    EXPECT_NE(help.Message.find("-minimized"), std::string::npos) << help.Message;
}

} // namespace
} // namespace velkora
