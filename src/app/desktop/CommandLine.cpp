/*
 * Turns the arguments into a CommandLineOptions by walking them in order: each option loses one or
 * two leading dashes, an optional "=value" is split off, and the matching boolean is set. Help or
 * any bad argument returns at once, with ExitCode and Message filled from UsageText.
 */
#include "app/desktop/CommandLine.h"

#include <string_view>

namespace velkora {
namespace {

CommandLineOptions fail(const std::string& problem, const std::string& programName) {
    CommandLineOptions out;
    out.ExitCode = 2;
    out.Message = problem + "\n" + UsageText(programName);
    return out;
}

} // namespace

std::string UsageText(const std::string& programName) {
    return "Usage of " + programName + ":\n  -debug\n    \trun in place: no single-instance " +
           "check, no install, no update\n  -minimized\n    \tstart with the window minimised " +
           "(the start with Windows, turned on in the notification-area icon's menu, uses it)\n";
}

CommandLineOptions ParseCommandLine(std::span<const std::string> args,
                                    const std::string& programName) {
    CommandLineOptions out;
    for (const std::string& arg : args) {
        std::string_view text = arg;
        if (text.size() < 2 || text[0] != '-') {
            break; // the first non-option ends the options; "-" alone is not one
        }
        text.remove_prefix(1);
        // A second dash is also accepted, so "-debug" and "--debug" mean the same, while "--"
        // alone stops parsing.
        if (text[0] == '-') {
            text.remove_prefix(1);
            if (text.empty()) {
                break; // "--" ends the options and is itself consumed
            }
        }
        // Rejects a third dash or an empty name, such as "---debug" or "-=true".
        if (text[0] == '-' || text[0] == '=') {
            return fail("bad flag syntax: " + arg, programName);
        }
        std::string_view name = text;
        std::string_view value;
        bool hasValue = false;
        if (const auto eq = text.find('='); eq != std::string_view::npos) {
            name = text.substr(0, eq);
            value = text.substr(eq + 1);
            hasValue = true;
        }
        if (name == "h" || name == "help") {
            out.ExitCode = 0;
            out.Message = UsageText(programName);
            return out;
        }
        // Names match exactly, and the pointer picks which field the value goes to.
        bool* flag = name == "debug" ? &out.Debug : name == "minimized" ? &out.Minimized : nullptr;
        if (flag == nullptr) {
            return fail("flag provided but not defined: -" + std::string(name), programName);
        }
        // A bare flag means true, so "-debug=false" clears Debug and "-debug=yes" fails below.
        if (!hasValue || value == "true") {
            *flag = true;
        } else if (value == "false") {
            *flag = false;
        } else {
            return fail("invalid boolean value \"" + std::string(value) + "\" for -" +
                            std::string(name),
                        programName);
        }
    }
    // Options after the first non-option are ignored: "-minimized x -debug" leaves Debug false.
    return out;
}

} // namespace velkora
