// `--fetch-order <orderId> <token>`: finishes a paid order on the configured order server and prints the
// new model folder. The order lives only in memory: nothing is stored and no figure is touched.
#include "cli/CLI.hpp"
#include "pipeline/NodletAPI.hpp"
#include "pipeline/PaidPipeline.hpp"

#include <algorithm>

namespace nodlet::CLI {

int fetchOrder(const Arguments& args) {
    // Both values are taken as they are, also when they begin with "--".
    const auto flag = std::find(args.begin(), args.end(), "--fetch-order");
    if (flag == args.end() || args.end() - flag < 3) return fail("usage: --fetch-order <orderId> <token>");
    const std::optional<NodletAPI> api = NodletAPI::configured();
    if (!api) return fail("set NODLET_API_BASE");

    PaidOrder order;
    order.orderId = *(flag + 1);
    order.token = *(flag + 2);
    // The default opener starts the browser from the flow's own thread, so the checkout page opens while
    // this thread waits for the work.
    const PaidPipeline pipeline(*api, PaidPipeline::openInBrowser,
                                PaidPipeline::defaultPaymentPollNanoseconds);
    const StageCallback print = [](const PipelineStage& stage) { printLine("\u2026 " + stage.caption()); };

    return runAsync([&](std::stop_token stop) {
        const auto prepared = pipeline.prepareOrder(
            order, std::nullopt, [](const std::optional<PaidOrder>&) {}, print, stop);
        if (prepared.status.status != "complete" && prepared.status.status != "generating") {
            print(PipelineStage::studying());
            api->generate(prepared.order, {}, stop);
        }
        const NodletAPI::Status result = pipeline.waitForResult(prepared.order, print, stop);
        print(PipelineStage::finishing());
        printLine(pipeline.save(result, prepared.order, stop));
    });
}

} // namespace nodlet::CLI
