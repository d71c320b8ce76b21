/*
 * Exercises how generation settings are merged from the environment, the stored preferences and
 * the keyring, and how they are written back. The settings tests that load or save first set up a
 * scratch home and an in-memory secret store, fill them, call load() or save(), and then look at
 * the loaded fields or directly at the two stores. The empty key text has two meanings that the
 * tests keep apart: a key that is absent, and a key the keyring could not tell. The last tests
 * cover decoding the built-in key and the exact engine names.
 */
#include "pipeline/GenerationSettings.hpp"
#include "pipeline/Keychain.hpp"
#include "platform/Defaults.hpp"
#include "support/MemorySecretStore.hpp"
#include "support/ScratchHome.hpp"

#include <gtest/gtest.h>

using namespace nodlet;

namespace {
using Env = GenerationSettings::Environment;
using Items = std::map<std::string, std::string>;
using Prefs = std::map<std::string, nlohmann::json>;
} // namespace

// Precedence goes by presence, not by content: a variable that is set but empty still wins over
// the stored value.
TEST(GenerationSettings, LoadTakesEnvironmentThenPreferencesThenKeyring) {
    struct Case {
        const char* name;
        Env env;
        Prefs prefs;
        Items keyring;
        GenerationSettings expected;
    };
    // The two trailing members stay empty here, and the loop below does not compare them.
    const auto settings = [](std::string openAIKey, std::string openAIModel, MeshProvider provider,
                             std::string falKey, std::string falModel, std::string meshyKey) {
        return GenerationSettings{std::move(openAIKey), std::move(openAIModel), provider, std::move(falKey),
                                  std::move(falModel),  std::move(meshyKey),    {},       {}};
    };
    // An engine text that matches no engine does not fall through to the next source. With "Fal"
    // in the environment and "meshy" stored, the result is the default openai, not meshy. Models
    // differ from engines here: a stored empty openAIModel is kept as "", while a number in its
    // place gives the default. The U+3000 row shows that trimming the openai key covers more than
    // ASCII spaces.
    const Case cases[] = {
        {"nothing anywhere gives the defaults",
         {},
         {},
         {},
         settings("", "gpt-image-2", MeshProvider::openai, "", "fal-ai/trellis", "")},
        {"keys from the keyring; the openai key trimmed, the others not",
         {},
         {},
         {{"openai", " sk-o \n"}, {"fal", " fk "}, {"meshy", "\tmk"}},
         settings("sk-o", "gpt-image-2", MeshProvider::openai, " fk ", "fal-ai/trellis", "\tmk")},
        {"an empty OPENAI_API_KEY hides the stored key",
         {{"OPENAI_API_KEY", ""}},
         {},
         {{"openai", "sk-stored"}},
         settings("", "gpt-image-2", MeshProvider::openai, "", "fal-ai/trellis", "")},
        {"environment keys win, whitespace kept for fal and meshy",
         {{"OPENAI_API_KEY", "  sk-env\n"}, {"FAL_KEY", " f "}, {"MESHY_API_KEY", " m "}},
         {},
         {{"openai", "sk-stored"}, {"fal", "fk"}, {"meshy", "mk"}},
         settings("sk-env", "gpt-image-2", MeshProvider::openai, " f ", "fal-ai/trellis", " m ")},
        {"a whitespace-only keyring item is an empty key",
         {},
         {},
         {{"openai", " \u3000\n"}},
         settings("", "gpt-image-2", MeshProvider::openai, "", "fal-ai/trellis", "")},
        {"stored engine and models",
         {},
         {{"meshProvider", "meshy"}, {"openAIModel", ""}, {"falModel", "fal-ai/hunyuan3d"}},
         {},
         settings("", "", MeshProvider::meshy, "", "fal-ai/hunyuan3d", "")},
        {"engine text in other letter case from the environment beats the stored one",
         {{"NODLET_MESH_PROVIDER", "Fal"}},
         {{"meshProvider", "meshy"}},
         {},
         settings("", "gpt-image-2", MeshProvider::openai, "", "fal-ai/trellis", "")},
        {"an empty engine variable beats the stored one",
         {{"NODLET_MESH_PROVIDER", ""}},
         {{"meshProvider", "meshy"}},
         {},
         settings("", "gpt-image-2", MeshProvider::openai, "", "fal-ai/trellis", "")},
        {"engine from the environment",
         {{"NODLET_MESH_PROVIDER", "fal"}},
         {},
         {},
         settings("", "gpt-image-2", MeshProvider::fal, "", "fal-ai/trellis", "")},
        {"preferences of the wrong kind read as defaults",
         {},
         {{"meshProvider", true}, {"openAIModel", 3}, {"falModel", nlohmann::json::array({"x"})}},
         {},
         settings("", "gpt-image-2", MeshProvider::openai, "", "fal-ai/trellis", "")},
        {"engine text with spaces matches nothing",
         {},
         {{"meshProvider", " fal"}},
         {},
         settings("", "gpt-image-2", MeshProvider::openai, "", "fal-ai/trellis", "")},
    };
    // The home and the secret store are made anew inside the loop, so nothing a row stores can
    // reach the next row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchHome home;
        test::ScopedMemorySecretStore keyring;
        Defaults prefs = Defaults::standard();
        // Preferences and keyring items must be in place before load(), whose result is a plain
        // set of values.
        for (const auto& [k, v] : c.prefs)
            prefs.setValue(k, v);
        for (const auto& [account, value] : c.keyring)
            keyring->set(Keychain::service, account, value);
        const auto s = GenerationSettings::load(c.env);
        // Comparing field by field makes a failing row name the field as well as the case.
        EXPECT_EQ(s.openAIKey, c.expected.openAIKey);
        EXPECT_EQ(s.openAIModel, c.expected.openAIModel);
        EXPECT_EQ(s.provider, c.expected.provider);
        EXPECT_EQ(s.falKey, c.expected.falKey);
        EXPECT_EQ(s.falModel, c.expected.falModel);
        EXPECT_EQ(s.meshyKey, c.expected.meshyKey);
    }
}

// A failing keyring must not make load() throw; the stored key simply does not appear.
TEST(GenerationSettings, KeyringUnavailableReadsAsNoKey) {
    test::ScratchHome home;
    test::ScopedMemorySecretStore keyring;
    keyring->set(Keychain::service, "openai", "sk-stored");
    keyring->setAvailable(false);
    EXPECT_EQ(GenerationSettings::load({}).openAIKey, "");
}

// Follows one settings value through a failed load, two saves and a new load. An empty key whose
// account is in unreadKeys means "not known", so save() has to leave that item alone; without the
// list it would look like a key the user cleared.
TEST(GenerationSettings, AKeyTheKeyringDidNotTellIsUnknownAndSaveNeverDeletesIt) {
    test::ScratchHome home;
    test::ScopedMemorySecretStore keyring;
    keyring->set(Keychain::service, "openai", "sk-stored");
    keyring->set(Keychain::service, "meshy", "mk-stored");
    keyring->setAvailable(false);
    // The baseline is taken after the set-up, so the difference counts only what load() itself
    // asks of the keyring.
    const int callsBefore = keyring->calls();
    GenerationSettings s = GenerationSettings::load({});
    EXPECT_EQ(keyring->calls() - callsBefore, 1) << "one failure per load, not one per key";
    EXPECT_EQ(s.openAIKey, "");
    // "fal" is listed although nothing was stored for it: the list names accounts that could not
    // be read, not keys that exist.
    EXPECT_EQ(s.unreadKeys, (std::vector<std::string>{"openai", "fal", "meshy"}));
    EXPECT_FALSE(s.keyringProblem.empty());
    // The engine is the default openai, whose key is among the unread ones.
    EXPECT_TRUE(s.runKeyUnknown()) << "a run must not start against a key that is unknown";

    // The keyring answers again; the user changes only the image model and saves.
    keyring->setAvailable(true);
    // openAIKey and meshyKey are still "" at this point, so the save below would delete both items
    // if it went by the empty text alone.
    s.openAIModel = "gpt-image-1";
    s.save();
    EXPECT_EQ(keyring->peek(Keychain::service, "openai"), "sk-stored");
    EXPECT_EQ(keyring->peek(Keychain::service, "meshy"), "mk-stored");
    EXPECT_EQ(Defaults::standard().string("openAIModel"), "gpt-image-1");
    // A key the user types is theirs to store.
    s.meshyKey = "mk-typed";
    // A typed key is written even though its account could not be read at load time.
    s.save();
    EXPECT_EQ(keyring->peek(Keychain::service, "meshy"), "mk-typed");

    // What the environment holds needs no keyring, and the engine's key decides only for that engine.
    keyring->setAvailable(false);
    const auto fromEnv = GenerationSettings::load({{"OPENAI_API_KEY", "sk-env"}});
    // "openai" is missing from the list because the environment supplied it, so the keyring was
    // not needed for it.
    EXPECT_EQ(fromEnv.unreadKeys, (std::vector<std::string>{"fal", "meshy"}));
    EXPECT_FALSE(fromEnv.runKeyUnknown());
    auto withMeshy = fromEnv;
    // Only the engine changes; the same unread "meshy" account now blocks the run because it
    // belongs to the chosen engine.
    withMeshy.provider = MeshProvider::meshy;
    EXPECT_TRUE(withMeshy.runKeyUnknown());
}

// The settings are built directly and not loaded, so unreadKeys is empty and an empty key really
// means "delete the item".
TEST(GenerationSettings, SaveWritesEveryFieldAndAnEmptyKeyDeletesItsItem) {
    test::ScratchHome home;
    test::ScopedMemorySecretStore keyring;
    keyring->set(Keychain::service, "openai", "sk-old");
    keyring->set(Keychain::service, "meshy", "mk-old");
    GenerationSettings s;
    // The openai key is trimmed on the way into the keyring, while the spaces around the fal key
    // below survive.
    s.openAIKey = "  sk-new \n";
    s.openAIModel = "gpt-image-1";
    s.provider = MeshProvider::fal;
    s.falKey = " fk ";
    s.falModel = "fal-ai/hunyuan3d";
    s.meshyKey = "";
    s.save();
    EXPECT_EQ(keyring->peek(Keychain::service, "openai"), "sk-new");
    EXPECT_EQ(keyring->peek(Keychain::service, "fal"), " fk ");
    EXPECT_EQ(keyring->peek(Keychain::service, "meshy"), std::nullopt);
    const Defaults prefs = Defaults::standard();
    EXPECT_EQ(prefs.string("openAIModel"), "gpt-image-1");
    EXPECT_EQ(prefs.string("meshProvider"), "fal");
    EXPECT_EQ(prefs.string("falModel"), "fal-ai/hunyuan3d");
    // Reading back through load() shows that both sides agree on the accounts and preference
    // names.
    const auto back = GenerationSettings::load({});
    EXPECT_EQ(back.openAIKey, "sk-new");
    EXPECT_EQ(back.provider, MeshProvider::fal);

    // A keyring that refuses the write keeps the earlier key instead of losing it.
    keyring->setAvailable(false);
    s.openAIKey = "sk-newer";
    // save() returns normally although the write is refused, and the older "sk-new" stays stored.
    s.save();
    keyring->setAvailable(true);
    EXPECT_EQ(keyring->peek(Keychain::service, "openai"), "sk-new");

    // The store is available again by now, which the deletion needs in order to take effect.
    s.openAIKey = "";
    s.save();
    EXPECT_EQ(keyring->peek(Keychain::service, "openai"), std::nullopt);
    EXPECT_EQ(GenerationSettings::load({}).openAIKey, "");
}

// The counter shows that the callback is lazy: it runs only when the user's own key is empty.
TEST(GenerationSettings, ResolvedKeyPrefersTheUsersOwnAndAsksForTheBuiltInOnlyWithout) {
    int asked = 0;
    const auto builtIn = [&]() -> std::optional<std::string> {
        ++asked;
        return "sk-built-in";
    };
    GenerationSettings s;
    s.openAIKey = "sk-mine";
    EXPECT_EQ(s.resolvedOpenAIKey(builtIn), "sk-mine");
    EXPECT_EQ(asked, 0);
    s.openAIKey = "";
    EXPECT_EQ(s.resolvedOpenAIKey(builtIn), "sk-built-in");
    EXPECT_EQ(asked, 1);
    // A callback with nothing to offer gives an empty key, not an error.
    EXPECT_EQ(s.resolvedOpenAIKey([] { return std::optional<std::string>(); }), "");
    // The development tree ships no bk.dat, so there is no built-in key here.
    EXPECT_EQ(s.resolvedOpenAIKey(), "");
}

// The resource is two halves of equal length: the key XORed with a pad, then the pad itself. An
// odd length therefore cannot be split, and a result that is blank after trimming or is not UTF-8
// counts as no key.
TEST(BundledKey, DecodesOnlyAUsableResource) {
    // The pad must be as long as the key: a shorter one would be indexed past its end, a longer
    // one would make the halves unequal. For example, a space (0x20) with pad '0' (0x30) is stored
    // as 0x10, and 0x10 XOR 0x30 gives 0x20 again. The cast keeps the low eight bits, which
    // matters for bytes such as 0xFF where char is signed.
    const auto xorPair = [](const std::string& key, const std::string& pad) {
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i < key.size(); ++i)
            bytes.push_back(std::uint8_t(key[i] ^ pad[i]));
        bytes.insert(bytes.end(), pad.begin(), pad.end());
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"empty", {}, std::nullopt},
        {"two bytes", {'a', 'b'}, std::nullopt},
        {"five bytes", {'a', 'b', 'c', 'd', 'e'}, std::nullopt},
        {"halves that make two spaces", xorPair("  ", "k9"), std::nullopt},
        {"not UTF-8", xorPair("\xff\xfe", "pq"), std::nullopt},
        {"a valid key, trimmed", xorPair(" sk-test-123\n", "0123456789abc"), "sk-test-123"},
    };
    // The case name is printed on failure, since the loop has no trace scope.
    for (const auto& c : cases)
        EXPECT_EQ(BundledKey::decode(c.bytes), c.expected) << c.name;
}

TEST(MeshProvider, RawValuesMatchExactly) {
    // ASSERT stops the test here on a wrong count, before the indexing below could run past the
    // end.
    ASSERT_EQ(MeshProviders::all.size(), 3u);
    EXPECT_EQ(MeshProviders::all[0], MeshProvider::openai);
    EXPECT_EQ(MeshProviders::all[2], MeshProvider::meshy);
    // Round trip: each engine's text must lead back to the same engine, since save() stores that
    // text and load() parses it.
    for (const MeshProvider p : MeshProviders::all)
        EXPECT_EQ(MeshProviders::fromRawValue(MeshProviders::rawValue(p)), p);
    // Near misses in letter case or spacing must give no engine rather than a close match.
    for (const char* other : {"", "Fal", "fal ", "MESHY", "none"})
        EXPECT_FALSE(MeshProviders::fromRawValue(other)) << other;
}
