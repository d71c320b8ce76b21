// Saving the AI settings: the key is checked with a loopback image service before anything is stored,
// and an answer that arrives after the form or the model has moved on decides nothing it should not.
#include "panels/SettingsModel.hpp"
#include "pipeline/Keychain.hpp"
#include "platform/Defaults.hpp"
#include "support/MemorySecretStore.hpp"
#include "support/QtApp.hpp"
#include "support/ScratchHome.hpp"

#include "../SettingsFixtures.hpp"

#include <gtest/gtest.h>

using namespace nodlet;
using namespace nodlet::test;

namespace {

using State = SettingsModel::KeyCheck::State;

// An account with no entry comes back as nullopt, which keeps "nothing saved" apart from a saved
// empty string. The lookup uses the service name from Keychain, the same one the tests use to fill
// the store.
std::optional<std::string> stored(MemorySecretStore& store, const char* account) {
    return store.peek(Keychain::service, account);
}

// The member order matters. The model comes last, so it is destroyed first, while the
// installation, server and store it works with still exist.
struct KeyService {
    ScratchHome home;
    ScopedMemorySecretStore store;
    FakeServer server;
    Gate gate;
    std::optional<ScopedInstallation> installation;
    std::unique_ptr<SettingsModel> model;

    // An empty base means the fixture's own server. Any other base replaces it, which is how a
    // test points the model at an address where nothing answers. The installation is in place
    // before open() builds the model.
    explicit KeyService(std::string serviceBase = {}) {
        installation.emplace(serviceBase.empty() ? server.baseUrl() : serviceBase);
    }
    // The model is built here and not in the constructor, so a test can first add routes to the
    // server or keys to the store. It returns only once the AI settings are loaded and the model
    // is idle, so a test's edits start from the loaded values.
    SettingsModel& open(bool builtInKey = false) {
        model = std::make_unique<SettingsModel>(
            Figures(1).list(), options(builtInKey, LoginItem(LoginItem::defaultEntryPath(), "")));
        EXPECT_TRUE(waitUntil([&] { return model->aiLoaded() && !model->busy(); }));
        return *model;
    }
    // Call this before reading the store or the final key check, since a save may still be under
    // way when saveAI() returns.
    void settle() {
        EXPECT_TRUE(waitUntil([&] { return !model->busy(); }));
    }
};

} // namespace

// Saving is all or nothing. The accepted row must leave the image key, the 3D key and the provider
// stored, and the other rows must leave none of the three.
TEST(SettingsKeyCheck, TheTrimmedKeyIsCheckedAndOnlyAnAcceptedOneSavesAnything) {
    struct Case {
        const char* name;
        std::optional<FakeReply> reply; ///< none: nothing listens
        SettingsModel::KeyCheck expected;
    };
    const Case cases[] = {
        {"accepted", FakeReply(200, R"({"data": []})"), SettingsModel::KeyCheck::ok()},
        {"refused with the service's message", FakeReply(401, R"({"error": {"message": "m"}})"),
         SettingsModel::KeyCheck::rejected("m")},
        {"refused with a plain body", FakeReply(500, "down", "text/plain"),
         SettingsModel::KeyCheck::rejected("down")},
        {"out of reach", std::nullopt, {}},
    };
    // Each row gets its own server, store and model, so what the accepted row saves cannot show up
    // in a later one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With a reply, the empty string selects the fixture's server. Without one, the base is a
        // loopback port with no listener, so the connection itself fails and there is no status or
        // body to judge.
        KeyService s(c.reply ? std::string() : "http://127.0.0.1:" + std::to_string(closedPort()));
        if (c.reply) s.server.on("GET", "/v1/models", *c.reply);
        auto& model = s.open();
        model.editAI([](GenerationSettings& ai) {
            ai.openAIKey = " k\n";
            ai.provider = MeshProvider::meshy;
            ai.meshyKey = "mk";
        });
        // The key typed as " k\n" becomes "k" in the form and goes out as "Bearer k". The state is
        // already checking when saveAI() returns, before the event loop has turned.
        model.saveAI();
        EXPECT_EQ(model.ai().openAIKey, "k") << "the field shows the key as it is sent";
        EXPECT_EQ(model.keyCheck().state, State::checking);
        s.settle();

        if (c.reply) {
            // This has to be an ASSERT, because the next line indexes the first request.
            ASSERT_EQ(s.server.requestCount(), 1u);
            EXPECT_EQ(s.server.requests()[0].header("Authorization"), "Bearer k");
        }
        const bool accepted = c.expected.state == State::ok;
        if (c.reply) {
            EXPECT_EQ(model.keyCheck(), c.expected);
        } else {
            // The text in brackets is not fixed by the test, so only the start of the message and
            // its closing bracket are compared. The row's empty `expected` serves only to mark it
            // as not accepted.
            EXPECT_EQ(model.keyCheck().state, State::rejected);
            EXPECT_TRUE(model.keyCheck().message.starts_with("Couldn’t reach OpenAI ("))
                << model.keyCheck().message;
            EXPECT_TRUE(model.keyCheck().message.ends_with(")"));
        }
        // An accepted save leaves nothing unsaved in the form, while a refusal keeps the edits as
        // unsaved changes.
        EXPECT_EQ(model.aiDirty(), !accepted);
        EXPECT_EQ(stored(*s.store, "openai"), accepted ? std::optional<std::string>("k") : std::nullopt);
        EXPECT_EQ(stored(*s.store, "meshy"), accepted ? std::optional<std::string>("mk") : std::nullopt)
            << "a refused key holds back the 3D settings as well";
        EXPECT_EQ(Defaults::standard().string("meshProvider"),
                  accepted ? std::optional<std::string>("meshy") : std::nullopt);
        EXPECT_EQ(model.keyringHasOpenAIKey(), accepted);

        // Edits after the answer leave it on show until the next save.
        model.editAI([](GenerationSettings& ai) { ai.openAIKey = "k2"; });
        // The out-of-reach row ends as rejected although its `expected` is empty, so the state is
        // worked out from accepted or not instead of being taken from the row.
        EXPECT_EQ(model.keyCheck().state, c.expected.state == State::ok ? State::ok : State::rejected);
    }
}

// Clearing the field is how a stored key is removed. The blanks trim to an empty key, there is
// nothing to check, and the old entry goes.
TEST(SettingsKeyCheck, ABlankKeySavesAtOnceWithNoRequest) {
    KeyService s;
    s.server.on("GET", "/v1/models", FakeReply(200, "{}"));
    (*s.store).set(Keychain::service, "openai", "sk-old");
    auto& model = s.open(true);
    EXPECT_EQ(model.ai().openAIKey, "sk-old");
    EXPECT_TRUE(model.keyringHasOpenAIKey());
    model.editAI([](GenerationSettings& ai) {
        ai.openAIKey = " \t\n";
        ai.falKey = " fk ";
    });
    model.saveAI();
    // These checks come before settle() on purpose: the form is clean and the state idle as soon
    // as saveAI() returns.
    EXPECT_EQ(model.keyCheck(), SettingsModel::KeyCheck::idle());
    EXPECT_FALSE(model.aiDirty());
    EXPECT_EQ(model.ai().openAIKey, "");
    s.settle();
    EXPECT_EQ(s.server.requestCount(), 0u);
    // The entry must be gone, not overwritten with an empty string.
    EXPECT_EQ(stored(*s.store, "openai"), std::nullopt);
    EXPECT_EQ(stored(*s.store, "fal"), " fk ") << "the 3D keys are stored as typed";
    EXPECT_FALSE(model.keyringHasOpenAIKey());
}

// An answer counts only while the form still holds the key that was sent. If it does, the values
// sent with that save are stored, even when other fields have changed since.
TEST(SettingsKeyCheck, ALateAnswerDecidesOnlyForTheKeyItChecked) {
    // `meanwhile` runs after the request has reached the server and before its answer is released.
    // The last four fields describe the model and the store once everything has settled.
    struct Case {
        const char* name;
        int status;
        std::function<void(SettingsModel&)> meanwhile;
        SettingsModel::KeyCheck expected;
        bool dirty;
        std::optional<std::string> openai, fal;
    };
    const auto typeKey = [](SettingsModel& m) {
        m.editAI([](GenerationSettings& ai) { ai.openAIKey = "sk-typed"; });
    };
    const auto typeFal = [](SettingsModel& m) {
        m.editAI([](GenerationSettings& ai) { ai.falKey = "fal-typed"; });
    };
    const auto builtIn = [](SettingsModel& m) { m.useBuiltInKey(); };
    // In the retyped rows nothing is stored, not even "fal-first". In the row that edits the other
    // field, "fal-first" is stored while the form shows "fal-typed", so the form stays dirty. The
    // Use Built-in Key rows store "fal-first" whether the answer is 200 or 401, so that save does
    // not depend on the check.
    const Case cases[] = {
        {"accepted, nothing changed", 200, [](SettingsModel&) {}, SettingsModel::KeyCheck::ok(), false,
         "sk-checked", "fal-first"},
        {"accepted after the key was retyped: nothing saved, the new key unchecked",
         200,
         typeKey,
         {},
         true,
         std::nullopt,
         std::nullopt},
        {"refused after the key was retyped: not shown", 401, typeKey, {}, true, std::nullopt, std::nullopt},
        {"accepted after another field changed: what was checked is saved", 200, typeFal,
         SettingsModel::KeyCheck::ok(), true, "sk-checked", "fal-first"},
        {"accepted after Use Built-in Key: no success line",
         200,
         builtIn,
         {},
         false,
         std::nullopt,
         "fal-first"},
        {"refused after Use Built-in Key: no failure line",
         401,
         builtIn,
         {},
         false,
         std::nullopt,
         "fal-first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeyService s;
        // The error body is sent with status 200 as well, and those rows still count as accepted,
        // so the status decides and not the body.
        s.server.on("GET", "/v1/models", s.gate.hold(FakeReply(c.status, R"({"error": {"message": "no"}})")));
        auto& model = s.open(true);
        model.editAI([](GenerationSettings& ai) {
            ai.openAIKey = "sk-checked";
            ai.falKey = "fal-first";
        });
        model.saveAI();
        // Without this wait, `meanwhile` could run before the request had gone out, and the row
        // would not test a late answer.
        ASSERT_TRUE(s.server.waitForRequests(1, std::chrono::seconds(20)));
        c.meanwhile(model);
        s.gate.open();
        s.settle();
        EXPECT_EQ(model.keyCheck(), c.expected);
        EXPECT_EQ(model.aiDirty(), c.dirty);
        EXPECT_EQ(stored(*s.store, "openai"), c.openai);
        EXPECT_EQ(stored(*s.store, "fal"), c.fal);
        // Neither the retyped key nor the switch to the built-in key starts a second check by
        // itself.
        EXPECT_EQ(s.server.requestCount(), 1u);
    }
}

// Two saves are in play. useBuiltInKey() stores the 3D key with no check, and saveAI() then leaves
// "sk-pending" waiting for its answer.
TEST(SettingsKeyCheck, AModelClosedWhileACheckRunsStopsItAndKeepsItsSaves) {
    KeyService s;
    s.server.on("GET", "/v1/models", s.gate.hold(FakeReply(200, "{}")));
    auto& model = s.open();
    model.editAI([](GenerationSettings& ai) { ai.falKey = "fal-saved"; });
    model.useBuiltInKey();
    model.editAI([](GenerationSettings& ai) { ai.openAIKey = "sk-pending"; });
    model.saveAI();
    ASSERT_TRUE(s.server.waitForRequests(1, std::chrono::seconds(20)));
    s.model.reset(); // the check is cancelled while its answer is held back
    s.gate.open();
    // Any call still queued for the closed model would be delivered here, before the store is
    // read.
    QCoreApplication::processEvents();
    // No settle() followed the first save, so this shows that closing the model does not lose it.
    EXPECT_EQ(stored(*s.store, "fal"), "fal-saved");
    EXPECT_EQ(stored(*s.store, "openai"), std::nullopt);
}
