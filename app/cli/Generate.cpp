// `--generate <photos>`: the local generation pipeline, its stages printed as they come.
#include "cli/CLI.hpp"
#include "pipeline/NodletPipeline.hpp"

namespace nodlet::CLI {

int generate(const Arguments& args) {
    const std::optional<std::string> photos = value(args, "--generate");
    if (!photos) return fail("--generate needs photo paths");
    return runAsync([&photos](std::stop_token stop) {
        // No key check of its own: the pipeline reports a missing key in its own words.
        const NodletPipeline pipeline(GenerationSettings::load());
        printLine(pipeline.run(
            urls(*photos), [](const PipelineStage& stage) { printLine("\u2026 " + stage.caption()); }, stop));
    });
}

} // namespace nodlet::CLI
