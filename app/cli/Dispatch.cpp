/*
 * Judges the argument vector before any work starts. answerGeneralOptions settles help, version
 * and unknown options and yields an exit code for them; an empty result means the arguments may go
 * on, and commandFor then names the command, if there is one. The table behind commands() feeds
 * both sides: commandFor picks from it, while known and valuesAfter read the same flags, so a new
 * row is at once accepted as an option that is followed by one value. An option that is no command
 * has to be entered in commandOptions by hand, or it is refused as unknown.
 */
#include "cli/Dispatch.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#ifndef NODLET_VERSION
#error "NODLET_VERSION comes from the project's version in CMakeLists.txt"
#endif

namespace nodlet::CLI {

// The row order is the priority when several flags are given: "--cutout a.png --snapshot b.png"
// runs snapshot, because its row is tested first. The table is static, so the returned span stays
// valid after the call.
std::span<const Command> commands() {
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

// CommandLineTest reads this text: it expects the opening "Usage:\n  nodlet\n", the commands at
// the start of lines indented by two spaces, and the same set of "--" names as in the manual page.
// An option added here has to go into the manual page and the README too.
std::string usage() {
    return "Usage:\n"
           "  nodlet\n"
           "      Put every stored figure on the desktop (X11, or Wayland with XWayland).\n"
           "  nodlet --demo MODEL\n"
           "      Show one figure, never stored, that plays a simulated generation ending\n"
           "      in MODEL (a .glb, .gltf, .obj or .dae file, an image, or a model folder).\n"
           "  nodlet --snapshot OUT.png [--model MODEL] [--neck F] [--bg [dark|light]]\n"
           "         [--pose P,Y,R] [--yaw DEG] [--glow G]\n"
           "      Render one figure to a PNG; no display needed.\n"
           "  nodlet --stylize A.jpg[,B.jpg,C.jpg] --out FIGURE.png\n"
           "      Paint a figure from photos with the image service (OPENAI_API_KEY) and\n"
           "      cut it out of its background.\n"
           "  nodlet --cutout IN.png --out CUTOUT.png\n"
           "      Cut a figure out of an image with a plain background.\n"
           "  nodlet --generate A.jpg[,B.jpg,C.jpg]\n"
           "      Make a figure from photos with your own service keys (OPENAI_API_KEY;\n"
           "      NODLET_MESH_PROVIDER=fal with FAL_KEY or meshy with MESHY_API_KEY).\n"
           "  nodlet --fetch-order ORDER-ID TOKEN\n"
           "      Finish a paid order on the order server named by NODLET_API_BASE.\n"
           "  nodlet --help | -h\n"
           "      Print this usage.\n"
           "  nodlet --version\n"
           "      Print the version.\n"
           "\n"
           "See nodlet(1) for more.\n";
}

// Carries no line feed; printLine adds it. NODLET_VERSION has to expand to a string, as it is
// appended to one.
std::string version() {
    return std::string("nodlet ") + NODLET_VERSION;
}

namespace {

// The options the commands read besides their own flags.
constexpr std::array<std::string_view, 8> commandOptions{"--out",  "--model", "--neck", "--bg",
                                                         "--pose", "--yaw",   "--glow", "--demo"};

// Qt's own options, which QGuiApplication and its xcb platform read with one dash or two once the
// desktop application exists (after this check): they pass on to Qt untouched.
constexpr std::array<std::string_view, 23> qtOptions{"platform",
                                                     "platformpluginpath",
                                                     "platformtheme",
                                                     "plugin",
                                                     "qwindowgeometry",
                                                     "qwindowicon",
                                                     "qwindowtitle",
                                                     "reverse",
                                                     "session",
                                                     "qmljsdebugger",
                                                     "testability",
                                                     "style",
                                                     "stylesheet",
                                                     "widgetcount",
                                                     "display",
                                                     "geometry",
                                                     "title",
                                                     "name",
                                                     "icon",
                                                     "visual",
                                                     "sync",
                                                     "nograb",
                                                     "dograb"};

// Expects an option that begins with "--", as unknownOption ensures; substr(2) would throw on a
// shorter text. Command flags and commandOptions must match whole, so "--out=x" is not known,
// while a Qt option may carry "=value".
bool known(std::string_view option) {
    for (const Command& command : commands())
        if (option == command.flag) return true;
    if (std::find(commandOptions.begin(), commandOptions.end(), option) != commandOptions.end()) return true;
    // Qt's options may carry their value after "=" ("--style=fusion").
    const std::string_view name = option.substr(2, option.find('=') - 2);
    // For "--style=fusion" the "=" is at 7, so 5 characters from position 2 give "style". Without
    // "=" the count is huge and substr stops at the end of the text. A bare "--" leaves an empty
    // name, which is in no table and so is unknown.
    return std::find(qtOptions.begin(), qtOptions.end(), name) != qtOptions.end();
}

// How many elements after an option are its values and never options themselves: the commands that
// refuse a missing value judge what stands there, so `--cutout in.png --out --x` keeps its usage error.
std::size_t valuesAfter(std::string_view option) {
    // Has to come before the loop below, which would find the same flag in the command table and
    // answer 1.
    if (option == "--fetch-order") return 2;
    if (option == "--out" || option == "--demo") return 1;
    for (const Command& command : commands())
        if (option == command.flag) return 1;
    // Options such as "--model" skip nothing, so in "--model --bogus" the second element is still
    // judged as an option.
    return 0;
}

} // namespace

std::optional<std::string> unknownOption(const Arguments& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Only a leading "--" counts; plain values and options with one dash, such as "-reverse",
        // pass unjudged.
        if (arg.rfind("--", 0) != 0) continue;
        if (!known(arg)) return arg;
        // May carry i past the end when values are missing; the loop then simply ends, and the
        // command reports what it lacks.
        i += valuesAfter(arg);
    }
    return std::nullopt;
}

std::optional<int> answerGeneralOptions(const Arguments& args) {
    // An empty vector has no program path to skip, and begin() + 1 would lie beyond its end. Help
    // is looked for before the unknown check, so "--bogus --help" prints the usage.
    const bool help = std::any_of(args.begin() + (args.empty() ? 0 : 1), args.end(),
                                  [](const std::string& a) { return a == "--help" || a == "-h"; });
    if (help) {
        const std::string text = usage();
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return 0;
    }
    if (has(args, "--version")) {
        printLine(version());
        return 0;
    }
    if (const auto unknown = unknownOption(args)) {
        const std::string text =
            "nodlet: unknown option " + *unknown + "\nTry 'nodlet --help' for the commands and options.\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
        // Differs from the 1 that failing commands return, so a caller can tell a mistyped option
        // from failed work.
        return 2;
    }
    return std::nullopt;
}

} // namespace nodlet::CLI
