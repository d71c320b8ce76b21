// The desktop program against a keyring that stops answering (a real gnome-keyring held with SIGSTOP,
// in a private session of its own): the GUI thread never waits on it (storing a figure with a paid
// order's token returns at once, and nothing is lost), and a create press is answered within a few
// seconds with the keyring's caption instead of "no key" or a run.
#include "pipeline/Keychain.hpp"
#include "pipeline/PaidOrder.hpp"
#include "shell/GenerationRun.hpp"
#include "shell/KeyringAccess.hpp"
#include "shell/tests/RecordingHost.hpp"
#include "state/NodletStore.hpp"
#include "support/PrivateKeyring.hpp"
#include "support/QtApp.hpp"
#include "support/ScratchHome.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace nodlet;
using namespace nodlet::test;

TEST(HungKeyring, TheGuiThreadNeverWaitsAndACreatePressIsToldWhy) {
    if (reranInPrivateKeyring("HungKeyring.*")) return;
    ScratchHome home;
    KeyringAccess::install();
    const auto keyring = KeyringAccess::installed();
    ASSERT_NE(keyring, nullptr);
    // Off the GUI thread a call waits for the keyring's answer.
    bool stored = false;
    std::thread([&] { stored = Keychain::set(std::string("sk-stored"), "openai"); }).join();
    ASSERT_TRUE(stored);

    NodletRecord record;
    record.pendingOrder = PaidOrder{};
    record.pendingOrder->orderId = "ord_hung";
    record.pendingOrder->token = "TOKEN-HUNG";

    FrozenSecretService frozen;
    ASSERT_GT(frozen.pid(), 0);
    // On the GUI thread (this one, as installed): far less than one keyring time-out.
    const auto start = std::chrono::steady_clock::now();
    NodletStore::save(record);
    NodletStore::save(record);
    const auto all = NodletStore::all();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const NodletRecord& r) {
                                return r.pendingOrder && r.pendingOrder->orderId == "ord_hung";
                            }),
              1);
    // A write the GUI thread hands over (an order's token forgotten) waits behind the unanswered reads;
    // quitting waits on it only as long as it is told to.
    Keychain::set(std::nullopt, PaidOrder::tokenAccount("ord_gone"));
    const auto quitting = std::chrono::steady_clock::now();
    EXPECT_FALSE(keyring->settle(std::chrono::milliseconds(200)));
    EXPECT_LT(std::chrono::steady_clock::now() - quitting, std::chrono::seconds(2));

    // A create press: the run's key is unknown, so the user hears so, once, within a few seconds.
    auto queue = std::make_shared<TestQueue>();
    RecordingHost host(queue);
    {
        GenerationRun runs(host, queue);
        host.model.setPhoto(0, "/photos/a.jpg");
        const auto pressed = std::chrono::steady_clock::now();
        runs.startGeneration(host.model.filled());
        ASSERT_TRUE(queue->pumpUntil([&] { return host.keyRequests > 0; }, std::chrono::seconds(20)));
        EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(12));
        EXPECT_EQ(host.captionTexts(), (std::vector<std::string>{GenerationSettings::keyringNotAnswering}));
        EXPECT_EQ(host.currentPhase, FigurePhase::blank);
    }
    frozen.thaw();
    ASSERT_TRUE(keyring->drain(std::chrono::seconds(30)));
    // The token was never only in memory: in the keyring, or kept with the record until it is.
    NodletStore::save(record);
    ASSERT_TRUE(keyring->drain(std::chrono::seconds(30)));
    NodletStore::save(record);
    ASSERT_TRUE(keyring->drain(std::chrono::seconds(30)));
    std::optional<std::string> token;
    std::thread([&] { token = Keychain::get(PaidOrder::tokenAccount("ord_hung")); }).join();
    EXPECT_EQ(token, "TOKEN-HUNG");
    std::thread([&] { EXPECT_EQ(Keychain::get("openai"), "sk-stored"); }).join();
}
