#pragma once
// Which headless command owns the process, decided before anything else runs: the flags are tested in a
// fixed order, whatever their positions in the argument vector, and the first one present wins. Before
// that, `--help`, `--version` and options nobody takes are answered on their own.
#include "cli/CLI.hpp"

#include <optional>
#include <span>
#include <string>

namespace nodlet::CLI {

struct Command {
    const char* flag;
    int (*run)(const Arguments&);
};

/// "--snapshot", "--generate", "--stylize", "--cutout", "--fetch-order", in the order they are tested.
std::span<const Command> commands();
/// The first command of commands() whose flag equals an element exactly; none when there is none (the
/// desktop application starts).
std::optional<Command> commandFor(const Arguments& args);

/// The short usage `--help` prints: the desktop start, `--demo` and every command with its options.
std::string usage();
/// "nodlet " and the version the package carries.
std::string version();
/// The first element that begins with "--" and that no command, `--demo` nor Qt takes (Qt reads its own
/// options with one dash or two); none when every one is known. What stands after a command's flag,
/// `--out` or `--demo` (two values after `--fetch-order`) is a value, whatever it begins with.
std::optional<std::string> unknownOption(const Arguments& args);
/// `--help` or `-h` (usage on standard output, 0), `--version` (0) and an unknown option (a message and
/// a hint to `--help` on standard error, 2), answered before any command or the desktop starts; none
/// when the arguments go on to a command or the desktop.
std::optional<int> answerGeneralOptions(const Arguments& args);

} // namespace nodlet::CLI
