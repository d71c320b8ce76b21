// The entry point: the one-time migration, then the headless commands, then the desktop application.
#include "cli/CLI.hpp"
#include "state/LegacyMigration.hpp"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const nodlet::CLI::Arguments args(argv, argv + argc);

    // The one-time migration from the product's earlier name runs here, first of all, before any
    // command or the application reads a preference or a model folder.
    nodlet::LegacyMigration::run();

    // Tested in this order whatever the flags' positions; the first one present owns the process.
    struct Command {
        const char* flag;
        int (*run)(const nodlet::CLI::Arguments&);
    };
    static const Command commands[] = {
        {"--snapshot", nodlet::CLI::snapshot},
        {"--generate", nodlet::CLI::generate},
        {"--stylize", nodlet::CLI::stylize},
        {"--cutout", nodlet::CLI::cutout},
        {"--fetch-order", nodlet::CLI::fetchOrder},
    };
    for (const Command& command : commands) {
        if (nodlet::CLI::has(args, command.flag)) return command.run(args);
    }

    std::fputs("nodlet: this build has no desktop application yet; try --snapshot out.png\n", stderr);
    return 1;
}
