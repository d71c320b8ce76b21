/*
 * Exercises the stored figure list end to end: tests write raw values or records, call the static
 * functions of NodletStore, then check the returned records, the raw text under "nodlets", the
 * copies set aside and the in-memory keyring. State passes between calls through Defaults and the
 * keyring, so a ScratchHome and a ScopedMemorySecretStore must exist before the first store call.
 * Reading is not passive: all() may build a record, rewrite the list, set damaged records aside
 * and move tokens, so the order of calls matters. Several tests call all() twice, because the
 * second result shows what the first one stored.
 */
#include "state/NodletStore.hpp"
#include "pipeline/Keychain.hpp"
#include "platform/Defaults.hpp"
#include "platform/Log.hpp"
#include "support/MemorySecretStore.hpp"
#include "support/ScratchHome.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace nodlet;
using nlohmann::json;

namespace {
std::vector<std::uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

// Reads the raw text without going through all(), which could rewrite it. A missing key gives an
// empty string, so it stays distinct from a stored empty list, "[]".
std::string storedText() {
    const auto d = Defaults::standard().data("nodlets");
    return d ? std::string(d->begin(), d->end()) : std::string();
}

// Leaves id, height and yaw at their defaults. Each call must yield a new id, since the save test
// counts two placed records as separate entries.
NodletRecord placed(double x) {
    NodletRecord r;
    r.x = x;
    r.y = 10;
    return r;
}
} // namespace

// Each case must end in exactly one record. Where the list gives no usable record, the older keys
// fill it in: the record without height is dropped whole, and windowHeight 200 becomes the height
// in place of the default 360. An origin counts only as two numbers, so neither x nor y is taken
// from [1, 2, 3] or [1, "2"].
TEST(NodletStore, FallsBackToTheSingleFigureKeysAndStoresTheResult) {
    struct Case {
        const char* name;
        std::map<std::string, json> prefs;
        std::optional<std::string> modelPath;
        std::optional<double> x, y;
        double height;
        float yaw;
    };
    const json data = Defaults::storedData(bytesOf("not json"));
    const Case cases[] = {
        {"nothing stored", {}, std::nullopt, std::nullopt, std::nullopt, 360, 0},
        {"an empty array",
         {{"nodlets", Defaults::storedData(bytesOf("[]"))}},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         360,
         0},
        {"undecodable bytes", {{"nodlets", data}}, std::nullopt, std::nullopt, std::nullopt, 360, 0},
        {"a record without height",
         {{"nodlets",
           Defaults::storedData(bytesOf(R"([{"id":"0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B","yaw":0}])"))},
          {"windowHeight", 200}},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         200,
         0},
        {"the list stored as a string",
         {{"nodlets", "[]"}, {"modelYaw", 0.25}},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         360,
         0.25f},
        {"the earlier single-figure keys",
         {{"modelPath", "/m/a.glb"},
          {"windowOrigin", json::array({100, 200})},
          {"windowHeight", 540},
          {"modelYaw", 0.5}},
         "/m/a.glb",
         100.0,
         200.0,
         540,
         0.5f},
        {"an origin of three numbers",
         {{"windowOrigin", json::array({1, 2, 3})}},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         360,
         0},
        {"an origin with a text",
         {{"windowOrigin", json::array({1, "2"})}},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         360,
         0},
        {"wrong kinds read as defaults",
         {{"modelPath", 5}, {"windowHeight", "540"}, {"modelYaw", true}},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         360,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home for each case: all() stores the record it builds, and the next case would
        // otherwise find that list instead of its own keys.
        test::ScratchHome home;
        test::ScopedMemorySecretStore keyring;
        Defaults prefs = Defaults::standard();
        for (const auto& [k, v] : c.prefs)
            prefs.setValue(k, v);
        const auto list = NodletStore::all();
        // ASSERT rather than EXPECT, because it leaves the test on failure and so guards the
        // list[0] below.
        ASSERT_EQ(list.size(), 1u);
        const NodletRecord& r = list[0];
        EXPECT_EQ(r.modelPath, c.modelPath);
        EXPECT_EQ(r.x, c.x);
        EXPECT_EQ(r.y, c.y);
        EXPECT_EQ(r.height, c.height);
        EXPECT_EQ(r.yaw, c.yaw);
        EXPECT_FALSE(r.pendingOrder);
        // Stored: the next call returns the same record.
        EXPECT_EQ(NodletStore::all(), list);
    }
}

TEST(NodletStore, UnreadableBytesAreKeptBeforeTheListIsReplaced) {
    test::ScratchHome home;
    test::ScopedMemorySecretStore keyring;
    Defaults prefs = Defaults::standard();
    // Valid JSON and a complete record, but an object where the list's array should be.
    const std::string damaged = R"({"id":"0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B","height":360,"yaw":0})";
    prefs.setData("nodlets", bytesOf(damaged));
    const auto list = NodletStore::all();
    ASSERT_EQ(list.size(), 1u);
    // A new id shows that the record was built afresh and not rescued from the bare object.
    EXPECT_NE(list[0].id.string(), "0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B");
    EXPECT_EQ(prefs.data("nodlets.unreadable"), bytesOf(damaged));
    // An empty array is no damage and is not kept.
    test::ScratchHome other;
    // Defaults are fetched anew here because prefs was obtained under the first home.
    Defaults::standard().setData("nodlets", bytesOf("[]"));
    NodletStore::all();
    EXPECT_FALSE(Defaults::standard().contains("nodlets.unreadable"));
}

TEST(NodletStore, AListCutShortOrOneRecordNestedTooDeepCostsThatRecordOnly) {
    const std::string good = R"({"id":"0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B","height":300,"yaw":0})";
    // 200,000 opening brackets and as many closing ones: the syntax is correct, so depth alone is
    // the trouble. A parser that recurses once per level could exhaust the stack on it.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    // The second record is in turn cut off inside a key, nested too deep, and broken by a doubled
    // comma. None of the three texts can be taken as a whole, so the good record has to be picked
    // out of the text.
    const std::string cases[] = {
        "[" + good + R"(,{"id":"1F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B","heig)",
        "[" + good + R"(,{"id":"1F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B","height":300,"yaw":0,"extra":)" + deep +
            "}]",
        "[" + good + R"(,{"id":"1F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B","height":300,,}])",
    };
    for (const std::string& stored : cases) {
        // The deeply nested case is over 400,000 characters long, so the trace shows just its
        // start.
        SCOPED_TRACE(stored.substr(0, 150));
        test::ScratchHome home;
        test::ScopedMemorySecretStore keyring;
        Defaults prefs = Defaults::standard();
        prefs.setData("nodlets", bytesOf(stored));
        const auto list = NodletStore::all();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].id.string(), "0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B");
        const auto kept = prefs.data("nodlets.unreadable");
        ASSERT_TRUE(kept);
        const std::string keptText(kept->begin(), kept->end());
        // The two ids differ in their first digit, so these eight characters tell which record
        // went into the copy: the damaged one must be there and the good one must not.
        EXPECT_NE(keptText.find("1F8E1C2A"), std::string::npos);
        EXPECT_EQ(keptText.find("0F8E1C2A"), std::string::npos);
        EXPECT_EQ(NodletStore::all(), list);
    }
}

TEST(NodletStore, OneDamagedRecordIsSetAsideAndEveryOtherFigureStays) {
    const std::string a =
        R"({"id":"0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B","x":10,"y":20,"height":300,"yaw":0.5})";
    const std::string b = R"({"id":"1F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B","height":500,"yaw":0})";
    const std::string id = R"("id":"2F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B")";
    // Each entry spoils one required figure or the order: height as a string, yaw missing, height
    // not a number, yaw 1e300 (fits a double but exceeds a float's 3.4e38), height 1e400 (exceeds
    // even a double's 1.8e308), and an order id that is a number.
    const char* cases[] = {
        R"("height":"360","yaw":0)", R"("height":360)",
        R"("height":NaN,"yaw":0)",   R"("height":360,"yaw":1e300)",
        R"("height":1e400,"yaw":0)", R"("height":360,"yaw":0,"pendingOrder":{"orderId":7})",
    };
    for (const char* bad : cases) {
        SCOPED_TRACE(bad);
        test::ScratchHome home;
        test::ScopedMemorySecretStore keyring;
        Defaults prefs = Defaults::standard();
        const std::string damaged = "{" + id + "," + bad + "}";
        // The damaged record sits between the two good ones, so the check covers reading on past
        // it as well as keeping what came before.
        prefs.setData("nodlets", bytesOf("[" + a + "," + damaged + "," + b + "]"));
        std::vector<std::string> lines;
        Log::setSink([&](Log::Level, const std::string& line) { lines.push_back(line); });
        const auto list = NodletStore::all();
        // The sink holds a reference to lines, which dies with this pass of the loop. It is taken
        // off before the first ASSERT, since an early return would leave it dangling.
        Log::setSink({});
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0].x, 10.0);
        EXPECT_EQ(list[0].height, 300);
        EXPECT_EQ(list[0].yaw, 0.5f);
        EXPECT_EQ(list[1].height, 500);
        // One line for the record set aside (and one more where a number had to be read as unset).
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) {
                                    return l.find("kept it under \"nodlets.unreadable\"") !=
                                           std::string::npos;
                                }),
                  1);
        const auto kept = prefs.data("nodlets.unreadable");
        ASSERT_TRUE(kept);
        // This parse throws on a bare NaN or on 1e400, so the copy has to be valid JSON even when
        // the damaged record was not.
        const json keptList = json::parse(kept->begin(), kept->end());
        ASSERT_EQ(keptList.size(), 1u);
        EXPECT_EQ(keptList[0]["id"], "2F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B");
        // The good records were written back: the next start finds nothing more to set aside.
        EXPECT_EQ(NodletStore::all(), list);
        // A second set-aside would land under this key, as the numbered copies in a later test
        // show.
        EXPECT_FALSE(prefs.contains("nodlets.unreadable-2"));
    }
}

TEST(NodletStore, AValueNoJsonReaderTakesInAnOptionalFieldReadsAsAbsent) {
    test::ScratchHome home;
    test::ScopedMemorySecretStore keyring;
    Defaults prefs = Defaults::standard();
    // NaN and -Infinity are bare words that JSON lacks. The path holds the same letters inside a
    // string and must come through unchanged, so replacing the text blindly would fail here.
    prefs.setData(
        "nodlets",
        bytesOf(
            R"([{"id":"0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B","x":NaN,"y":-Infinity,"height":300,"yaw":0,"modelPath":"/m/NaN.glb"}])"));
    std::vector<std::string> lines;
    Log::setSink([&](Log::Level, const std::string& line) { lines.push_back(line); });
    const auto list = NodletStore::all();
    Log::setSink({});
    // Two values were read as unset, yet one line is logged for the read.
    EXPECT_EQ(lines.size(), 1u);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].x, std::nullopt);
    EXPECT_EQ(list[0].y, std::nullopt);
    EXPECT_EQ(list[0].height, 300);
    EXPECT_EQ(list[0].modelPath, "/m/NaN.glb");
    EXPECT_EQ(NodletStore::all(), list);
}

TEST(NodletStore, EveryKeptAsideCopyHasItsOwnKeyAndNoPlainToken) {
    test::ScratchHome home;
    test::ScopedMemorySecretStore keyring;
    Defaults prefs = Defaults::standard();
    const std::string good = R"({"id":"0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B","height":300,"yaw":0})";
    const std::string paid =
        R"({"id":"1F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B","height":"tall","yaw":0,"pendingOrder":{"orderId":"ord_1","token":"SECRET1"}})";
    // The height "tall" gets the paid record rejected, which sends its order through the set-aside
    // path instead of the normal save.
    prefs.setData("nodlets", bytesOf("[" + good + "," + paid + "]"));
    NodletStore::all();
    const auto first = prefs.data("nodlets.unreadable");
    ASSERT_TRUE(first);
    const std::string firstText(first->begin(), first->end());
    EXPECT_EQ(firstText.find("SECRET1"), std::string::npos) << firstText;
    EXPECT_NE(firstText.find("ord_1"), std::string::npos) << firstText;
    // The account name is "order:" followed by the order id, so the token can still be found from
    // the id left in the copy.
    EXPECT_EQ(keyring->peek(Keychain::service, "order:ord_1"), "SECRET1");

    // A second damaged record, its order id unreadable: the token has no account to go to and is
    // dropped from the copy; the first copy stays as it was.
    const std::string unreadableOrder =
        R"({"id":"2F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B","height":300,"yaw":0,"pendingOrder":{"orderId":12,"token":"SECRET2"}})";
    // Writing the raw list again stands for fresh damage at a later start, with the first copy
    // still in place.
    prefs.setData("nodlets", bytesOf("[" + good + "," + unreadableOrder + "]"));
    NodletStore::all();
    EXPECT_EQ(prefs.data("nodlets.unreadable"), first);
    const auto second = prefs.data("nodlets.unreadable-2");
    ASSERT_TRUE(second);
    const std::string secondText(second->begin(), second->end());
    EXPECT_EQ(secondText.find("SECRET2"), std::string::npos) << secondText;
    EXPECT_NE(secondText.find("2F8E1C2A"), std::string::npos) << secondText;

    // A list cut short: its whole pending orders' tokens move to the keyring all the same.
    const std::string cut = "[" + good + "," + paid + ",{\"id\":";
    // The text ends after the third record's "id" key, so it cannot be parsed whole, though the
    // paid record inside it is complete.
    prefs.setData("nodlets", bytesOf(cut));
    NodletStore::all();
    const auto truncated = prefs.data("nodlets.unreadable-3");
    ASSERT_TRUE(truncated);
    const std::string truncatedText(truncated->begin(), truncated->end());
    EXPECT_EQ(truncatedText.find("SECRET1"), std::string::npos) << truncatedText;
    // The order id and the bad height must survive: taking out the token may not cost the rest of
    // the record.
    EXPECT_NE(truncatedText.find("\"orderId\":\"ord_1\""), std::string::npos) << truncatedText;
    EXPECT_NE(truncatedText.find("\"height\":\"tall\""), std::string::npos) << truncatedText;

    // While the keyring is down the token stays in the copy, as it does in a live record.
    keyring->setAvailable(false);
    // The same two kinds of damage as before, one rejected record and one cut text, now with the
    // keyring unavailable. Dropping the token from a copy is right only once it has been stored
    // elsewhere.
    prefs.setData("nodlets", bytesOf("[" + good + "," + paid + "]"));
    NodletStore::all();
    const auto third = prefs.data("nodlets.unreadable-4");
    ASSERT_TRUE(third);
    EXPECT_NE(std::string(third->begin(), third->end()).find("SECRET1"), std::string::npos);
    prefs.setData("nodlets", bytesOf(cut));
    NodletStore::all();
    const auto fourth = prefs.data("nodlets.unreadable-5");
    ASSERT_TRUE(fourth);
    EXPECT_NE(std::string(fourth->begin(), fourth->end()).find("SECRET1"), std::string::npos);
}

TEST(NodletStore, SaveReplacesInPlaceOrAppendsAndRemoveDropsEveryMatch) {
    test::ScratchHome home;
    test::ScopedMemorySecretStore keyring;
    // On an empty home all() builds and stores a record, which is why the list below holds three
    // entries and not two.
    const NodletRecord first = NodletStore::all()[0];
    const NodletRecord a = placed(1), b = placed(2);
    NodletStore::save(a);
    NodletStore::save(b);
    NodletRecord moved = a;
    moved.x = 50;
    // moved is a copy of a and keeps its id, so it must take a's place at index 1, ahead of b,
    // rather than go to the end.
    NodletStore::save(moved);
    auto list = NodletStore::all();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], first);
    EXPECT_EQ(list[1], moved);
    EXPECT_EQ(list[2], b);

    // Two records with one id (a hand edit): remove drops both.
    Defaults::standard().setData("nodlets", *NodletStore::encode({first, b, b}));
    NodletStore::remove(b.id);
    EXPECT_EQ(NodletStore::all(), std::vector<NodletRecord>{first});

    // Removing the only record stores an empty list; the next all() builds a new one.
    NodletStore::remove(first.id);
    // Checked through the raw text, because calling all() here would already replace the empty
    // list with a new record.
    EXPECT_EQ(storedText(), "[]");
    const auto fresh = NodletStore::all();
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_NE(fresh[0].id, first.id);
}

TEST(NodletStore, ARecordThatCannotBeEncodedLeavesTheStoredListAsItWas) {
    test::ScratchHome home;
    test::ScopedMemorySecretStore keyring;
    NodletStore::save(placed(1));
    const std::string before = storedText();
    // JSON has no notation for these three values, and nlohmann writes them as null, which would
    // lose the figure silently. Each is tried in height, y and yaw in turn on a fresh record, so a
    // single bad field has to be enough to refuse the save.
    for (const double bad : {double(NAN), double(INFINITY), -double(INFINITY)}) {
        NodletRecord r = placed(2);
        r.height = bad;
        NodletStore::save(r);
        // The whole text is compared, so neither the new record nor a changed form of the old one
        // may have been written.
        EXPECT_EQ(storedText(), before);
        r = placed(2);
        r.y = bad;
        NodletStore::save(r);
        EXPECT_EQ(storedText(), before);
        r = placed(2);
        r.yaw = float(bad);
        NodletStore::save(r);
        EXPECT_EQ(storedText(), before);
    }
}

TEST(NodletStore, PendingOrderTokensLiveInTheKeyringAndGoWithTheirOrder) {
    test::ScratchHome home;
    test::ScopedMemorySecretStore keyring;
    NodletRecord r = NodletStore::all()[0];
    PaidOrder order;
    order.orderId = "ord_A";
    order.token = std::string(64, 'F');
    order.creationPending = true;
    r.pendingOrder = order;
    NodletStore::save(r);
    EXPECT_EQ(storedText().find("token"), std::string::npos);
    EXPECT_EQ(keyring->peek(Keychain::service, "order:ord_A"), order.token);
    // The stored text holds no token, so equality here means all() put it back from the keyring.
    EXPECT_EQ(NodletStore::all()[0].pendingOrder, order);

    // Every later save (a window move) leaves the keyring item alone.
    const int writes = keyring->writes();
    r.x = 5;
    NodletStore::save(r);
    // The count is compared because reading the item back would look the same after a needless
    // rewrite.
    EXPECT_EQ(keyring->writes(), writes);

    // Clearing the order deletes its token.
    r.pendingOrder.reset();
    // The record passed in no longer names ord_A, so the item to delete has to be worked out from
    // what was stored earlier.
    NodletStore::save(r);
    EXPECT_EQ(keyring->peek(Keychain::service, "order:ord_A"), std::nullopt);
}

TEST(NodletStore, WhileTheKeyringIsDownAPendingOrdersTokenStaysInTheRecord) {
    test::ScratchHome home;
    test::ScopedMemorySecretStore keyring;
    keyring->setAvailable(false);
    NodletRecord r = NodletStore::all()[0];
    PaidOrder order;
    order.orderId = "ord_B";
    order.token = "TOKEN";
    r.pendingOrder = order;
    NodletStore::save(r);
    // With nowhere else to keep it, the token goes into the list itself, as losing it would leave
    // the order without one.
    EXPECT_NE(storedText().find("\"token\":\"TOKEN\""), std::string::npos);
    EXPECT_EQ(NodletStore::all()[0].pendingOrder->token, "TOKEN");

    keyring->setAvailable(true);
    r.x = 1;
    // An ordinary save with the order unchanged is enough to move the token: it leaves the stored
    // text and appears in the keyring, while callers of all() see the same value before and after.
    NodletStore::save(r);
    EXPECT_EQ(storedText().find("token"), std::string::npos);
    EXPECT_EQ(keyring->peek(Keychain::service, "order:ord_B"), "TOKEN");
    EXPECT_EQ(NodletStore::all()[0].pendingOrder->token, "TOKEN");
}
