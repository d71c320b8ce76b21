// The entry point: the one-time migration, then the headless commands, then the desktop application.
#include "cli/CLI.hpp"
#include "cli/Dispatch.hpp"
#include "state/LegacyMigration.hpp"

#ifdef NODLET_HAS_DESKTOP
#include "shell/DesktopApp.hpp"
#endif

#include <cstdio>

int main(int argc, char** argv) {
    const nodlet::CLI::Arguments args(argv, argv + argc);

    // `--help`, `--version` and a mistyped option are answered before anything is touched or started.
    if (const auto answered = nodlet::CLI::answerGeneralOptions(args)) return *answered;

    // The one-time migration from the product's earlier name runs here, first of all, before any
    // command or the application reads a preference or a model folder.
    nodlet::LegacyMigration::run();

    if (const auto command = nodlet::CLI::commandFor(args)) return command->run(args);

#ifdef NODLET_HAS_DESKTOP
    // Only now may anything touch a display: the commands above never need one.
    return nodlet::DesktopApp::run(argc, argv);
#else
    std::fputs("nodlet: this build has no desktop application; try --snapshot out.png\n", stderr);
    return 1;
#endif
}
