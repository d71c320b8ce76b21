// `--stylize <photos> --out <file>`: the image service and the cut-out, straight to one PNG file.
#include "cli/CLI.hpp"
#include "pipeline/BackgroundRemover.hpp"
#include "pipeline/GenerationSettings.hpp"
#include "pipeline/OpenAINodletImage.hpp"
#include "platform/Files.hpp"
#include "platform/Installation.hpp"

namespace nodlet::CLI {

namespace {
// A fraction of the figure's longer side: 300 pixels give 18 on each edge.
constexpr double cutoutMargin = 0.06;
} // namespace

int stylize(const Arguments& args) {
    const auto photos = value(args, "--stylize");
    const auto out = value(args, "--out");
    if (!photos || !out) return fail("usage: --stylize a.jpg[,b.jpg,c.jpg] --out nodlet.png");
    const auto settings = GenerationSettings::load();
    const std::string key = settings.resolvedOpenAIKey();
    // Checked on the calling thread, so a missing key ends the command before a worker starts.
    if (key.empty()) return fail("no OpenAI key (env OPENAI_API_KEY or the system keyring)");

    // Capturing by reference holds because runAsync joins the worker before it returns, while
    // these locals still exist.
    return runAsync([&](std::stop_token stop) {
        const OpenAINodletImage client(key, settings.openAIModel, Installation::current().imageServiceBase);
        const auto image = client.makeNodlethead(urls(*photos), stop);
        // An exception from the service or the cut-out leaves the body before this write, and
        // runAsync turns it into exit code 1.
        Files::writeAtomically(*out, BackgroundRemover::cutout(image, cutoutMargin));
        printLine("wrote " + *out);
    });
}

} // namespace nodlet::CLI
