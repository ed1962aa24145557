/*
 * Reads the arguments after argv[0] in one pass and stops at the first help request or fault. The
 * verdict found there, with the operands or the fault text, then decides what is printed and which
 * exit code is returned, or nullopt when the program should go on. Qt's options are matched by
 * name only so that they can be skipped; argv is never changed, so Qt still finds them in it.
 */
#include "desktop/common/command_line.h"

#include <array>
#include <cstdio>

namespace tavrel::app {
namespace {

constexpr int kExitUsage = 2;

// Qt's documented options: those that take the next argument as their value, then those that
// stand alone. "-style=motif" and the like carry their value.
constexpr std::array<std::string_view, 12> kQtOptionsWithValue = {
    "platform",        "platformpluginpath", "platformtheme", "plugin",
    "qwindowgeometry", "qwindowicon",        "qwindowtitle",  "session",
    "display",         "geometry",           "style",         "stylesheet"};
constexpr std::array<std::string_view, 2> kQtFlags = {"reverse", "widgetcount"};
// Compared as prefixes with the "=" included, so "style=fusion" passes but "stylefusion" is
// unknown.
constexpr std::array<std::string_view, 3> kQtOptionsWithAttachedValue = {
    "style=", "stylesheet=", "qmljsdebugger="};

template <std::size_t Size>
bool isOneOf(std::string_view name, const std::array<std::string_view, Size>& names) {
    for (std::string_view candidate : names) {
        if (name == candidate) {
            return true;
        }
    }
    return false;
}

bool hasAttachedQtValue(std::string_view name) {
    for (std::string_view prefix : kQtOptionsWithAttachedValue) {
        if (name.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

} // namespace

DesktopCommandLine readDesktopCommandLine(int argc, const char* const* argv, Operands operands) {
    DesktopCommandLine line;
    bool optionsEnded = false;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        // Help wins even after an operand, but an earlier fault returns first: "--bogus --help" is
        // wrong.
        if (!optionsEnded && argument == "--help") {
            line.verdict = DesktopCommandLine::Verdict::Help;
            return line;
        }
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
            continue;
        }
        // A lone "-" and an empty argument count as operands too.
        if (optionsEnded || !argument.starts_with('-') || argument == "-") {
            if (operands == Operands::None) {
                line.verdict = DesktopCommandLine::Verdict::Wrong;
                line.wrong = "unexpected argument \"" + std::string(argument) + "\"";
                return line;
            }
            line.operands.emplace_back(argument);
            continue;
        }
        // Qt reads "--name" as "-name".
        std::string_view name = argument.substr(argument.starts_with("--") ? 2 : 1);
        if (isOneOf(name, kQtOptionsWithValue)) {
            // Steps over the value without reading it, so in "-platform --help" the second word is
            // a value, not a help request. When "-platform" comes last, index reaches argc and no
            // value is left.
            if (++index == argc) {
                line.verdict = DesktopCommandLine::Verdict::Wrong;
                line.wrong = "option \"" + std::string(argument) + "\" takes a value";
                return line;
            }
        } else if (!isOneOf(name, kQtFlags) && !hasAttachedQtValue(name)) {
            line.verdict = DesktopCommandLine::Verdict::Wrong;
            line.wrong = "unknown option \"" + std::string(argument) + "\"";
            return line;
        }
    }
    return line;
}

std::optional<int> answerCommandLine(const DesktopCommandLine& line, std::string_view program,
                                     std::string_view usage) {
    switch (line.verdict) {
    case DesktopCommandLine::Verdict::Run:
        return std::nullopt;
    case DesktopCommandLine::Verdict::Help:
        std::fwrite(usage.data(), 1, usage.size(), stdout);
        return 0;
    case DesktopCommandLine::Verdict::Wrong:
        // The program name is printed with an explicit length because a string_view need not end
        // in a null character.
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(),
                     line.wrong.c_str());
        std::fwrite(usage.data(), 1, usage.size(), stderr);
        return kExitUsage;
    }
    return std::nullopt;
}

} // namespace tavrel::app
