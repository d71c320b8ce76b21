#pragma once
// Which headless command owns the process, decided before anything else runs: the flags are tested in a
// fixed order, whatever their positions in the argument vector, and the first one present wins.
#include "cli/CLI.hpp"

#include <optional>
#include <span>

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

} // namespace nodlet::CLI
