/*
 * Checks how installation settings are read from JSON and from a file, how the XDG folders follow
 * from the environment, and how UUID text is parsed and written. Two of the tests change
 * environment variables, which belong to the whole process, so each clears or restores them in its
 * last lines.
 */
#include "platform/Installation.hpp"
#include "platform/Files.hpp"
#include "platform/Paths.hpp"
#include "platform/Uuid.hpp"
#include "support/ScratchHome.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace nodlet;

TEST(Installation, MissingKeysAndWrongTypesFallBackToTheShippedValues) {
    const Installation shipped;
    // The number under meshyBase costs only that key: the strings beside it still count.
    const auto partial =
        Installation::fromJson(nlohmann::json{{"NodletAPIBase", "https://orders.example.test/"},
                                              {"meshyBase", 7},
                                              {"supportContact", "help@example.test"}});
    EXPECT_EQ(partial.apiBase, "https://orders.example.test/");
    EXPECT_EQ(partial.meshyBase, shipped.meshyBase);
    EXPECT_EQ(partial.supportContact, "help@example.test");
    // The key is absent from the JSON above. Comparing with a literal pins the shipped value
    // itself.
    EXPECT_EQ(partial.falQueueBase, "https://queue.fal.run/");
    // An empty string counts as no address, and an array in place of an object is taken without an
    // exception.
    EXPECT_FALSE(Installation::fromJson(nlohmann::json{{"NodletAPIBase", ""}}).apiBase);
    EXPECT_FALSE(Installation::fromJson(nlohmann::json::array()).apiBase);
}

TEST(Installation, TheNamedFileIsReadAndABrokenOneGivesTheShippedValues) {
    test::ScratchHome home;
    const std::string file = home.root() + "/installation.json";
    Files::writeAtomically(file, std::string(R"({"imageServiceBase": "http://127.0.0.1:9"})"));
    ::setenv("NODLET_INSTALLATION", file.c_str(), 1);
    // current() is asked again after each change below, so these checks hold only while it follows
    // the variable and the file rather than keeping its first answer.
    EXPECT_EQ(Installation::current().imageServiceBase, "http://127.0.0.1:9");
    Files::writeAtomically(file, std::string("{not json"));
    // The broken file must not throw, nor may the address read a moment ago linger.
    EXPECT_EQ(Installation::current().imageServiceBase, "https://api.openai.com");
    ::setenv("NODLET_INSTALLATION", (home.root() + "/missing.json").c_str(), 1);
    EXPECT_EQ(Installation::current().checkoutHost, "checkout.stripe.com");
    ::unsetenv("NODLET_INSTALLATION");
}

TEST(Installation, TheShippedFileMatchesTheBuiltInValues) {
    // A development build finds the source tree's resources; the file shipped there must agree with the
    // values a missing file falls back to.
    const auto dir = Installation::resourceDirectory();
    // Asserted, because *dir is dereferenced next.
    ASSERT_TRUE(dir);
    const auto fromShippedFile = Installation::fromFile(*dir + "/installation.json");
    const Installation builtIn;
    EXPECT_EQ(fromShippedFile.apiBase, builtIn.apiBase);
    EXPECT_EQ(fromShippedFile.imageServiceBase, builtIn.imageServiceBase);
    EXPECT_EQ(fromShippedFile.falQueueBase, builtIn.falQueueBase);
    EXPECT_EQ(fromShippedFile.falDisplayName, builtIn.falDisplayName);
    EXPECT_EQ(fromShippedFile.meshyBase, builtIn.meshyBase);
    EXPECT_EQ(fromShippedFile.checkoutHost, builtIn.checkoutHost);
    EXPECT_EQ(fromShippedFile.supportContact, builtIn.supportContact);
    EXPECT_EQ(fromShippedFile.dataPolicyURL, builtIn.dataPolicyURL);
    EXPECT_EQ(fromShippedFile.orderServerDisplayName, builtIn.orderServerDisplayName);
    EXPECT_FALSE(Installation::resource("bk.dat")) << "no built-in key ships";
}

TEST(Paths, XdgFoldersWithRelativeValuesIgnored) {
    const char* savedHome = std::getenv("HOME");
    // Copied at once: the setenv below may invalidate the pointer that getenv returned.
    const std::string home = savedHome ? savedHome : "";
    ::setenv("HOME", "/home/someone", 1);
    ::setenv("XDG_DATA_HOME", "relative/data", 1);
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    // The relative XDG_DATA_HOME is ignored, so the folder is derived from HOME; the absolute
    // XDG_CONFIG_HOME is used as it stands.
    EXPECT_EQ(Paths::dataHome(), "/home/someone/.local/share");
    EXPECT_EQ(Paths::configHome(), "/cfg");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(Paths::configHome(), "/home/someone/.config");
    ::setenv("XDG_DATA_HOME", "/d", 1);
    EXPECT_EQ(Paths::modelsFolder(), "/d/NodletApp/Models");
    EXPECT_EQ(Paths::legacyDataFolder(), "/d/NodlitApp");
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", home.c_str(), 1);
}

TEST(Uuid, ParsesEitherCaseStrictlyAndWritesUpperCase) {
    const auto u = Uuid::parse("0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->string(), "0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B");
    EXPECT_EQ(Uuid::parse(u->string()), u);
    // In turn: empty, without hyphens, one digit short, in braces, an underscore for the last
    // hyphen, and a digit that is not hexadecimal.
    for (const char* bad : {"", "0f8e1c2a3b4d4e5f8a9b0c1d2e3f4a5b", "0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5",
                            "{0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5}", "0f8e1c2a-3b4d-4e5f-8a9b_0c1d2e3f4a5b",
                            "0g8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b"})
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    const Uuid a = Uuid::random(), b = Uuid::random();
    EXPECT_NE(a, b);
    // Index 14 follows the second hyphen (8 + 1 + 4 + 1) and holds the version, 4 for a random
    // UUID.
    EXPECT_EQ(a.string()[14], '4');
    EXPECT_EQ(a.hex().size(), 32u);
}
