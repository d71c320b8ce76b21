/*
 * Holds the command table and searches it flag by flag, so when "--cutout" and "--generate" are
 * both given, "--generate" runs, even if it comes last.
 */
#include "cli/Dispatch.hpp"

#include <array>

namespace nodlet::CLI {

std::span<const Command> commands() {
    // Static because the returned span only points at the table.
    static const std::array<Command, 5> table{{
        {"--snapshot", snapshot},
        {"--generate", generate},
        {"--stylize", stylize},
        {"--cutout", cutout},
        {"--fetch-order", fetchOrder},
    }};
    return table;
}

std::optional<Command> commandFor(const Arguments& args) {
    for (const Command& command : commands())
        if (has(args, command.flag)) return command;
    return std::nullopt;
}

} // namespace nodlet::CLI
