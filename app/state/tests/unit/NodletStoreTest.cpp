/*
 * Exercises NodletStore against scratch settings and an in-memory keyring. The list of records
 * lives as JSON bytes under the "nodlets" key, while the tokens of pending orders go to the
 * keyring and are joined to their records again on reading. Reading a missing, empty or unreadable
 * list builds one record from the single-figure keys and stores it, so all() can write as well as
 * read. The tests therefore look at the raw stored text and the keyring directly where a call to
 * all() would hide or change the state.
 */
#include "state/NodletStore.hpp"
#include "pipeline/Keychain.hpp"
#include "platform/Defaults.hpp"
#include "support/MemorySecretStore.hpp"
#include "support/ScratchHome.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace nodlet;
using nlohmann::json;

namespace {
std::vector<std::uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

// Reads the raw bytes without going through NodletStore, so looking at them cannot trigger the
// fallback that all() stores. A missing key and empty data both give an empty string.
std::string storedText() {
    const auto d = Defaults::standard().data("nodlets");
    return d ? std::string(d->begin(), d->end()) : std::string();
}

// Each call builds a new record with an id of its own, so two placed() records are separate
// entries to save(), even with equal coordinates.
NodletRecord placed(double x) {
    NodletRecord r;
    r.x = x;
    r.y = 10;
    return r;
}
} // namespace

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
    // The fallback takes each single-figure key on its own: a usable one is kept while a missing
    // or wrong kind gives the default, as with the height of 200 beside a broken list. The origin
    // is all or nothing, so [1, 2, 3] and [1, "2"] yield neither x nor y. A yaw stored as true
    // stays 0 and is not read as 1.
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
        // Every case gets its own home and keyring, set up before the first Defaults or store
        // call; otherwise the record stored by one case would be found by the next.
        test::ScratchHome home;
        test::ScopedMemorySecretStore keyring;
        Defaults prefs = Defaults::standard();
        for (const auto& [k, v] : c.prefs)
            prefs.setValue(k, v);
        const auto list = NodletStore::all();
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
    // The first record is well formed and holds a paid order; only the second has a bad id. That
    // one entry is enough for the whole text to count as unreadable, so the order would be lost if
    // the bytes were not kept.
    const std::string damaged =
        R"([{"id":"0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B","height":360,"yaw":0,"pendingOrder":{"orderId":"ord_1"}},{"id":"x"}])";
    prefs.setData("nodlets", bytesOf(damaged));
    const auto list = NodletStore::all();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(prefs.data("nodlets.unreadable"), bytesOf(damaged));
    // An empty array is no damage and is not kept.
    test::ScratchHome other;
    Defaults::standard().setData("nodlets", bytesOf("[]"));
    NodletStore::all();
    // The second home never held the damaged list, so a key found here could only come from the
    // empty array.
    EXPECT_FALSE(Defaults::standard().contains("nodlets.unreadable"));
}

TEST(NodletStore, SaveReplacesInPlaceOrAppendsAndRemoveDropsEveryMatch) {
    test::ScratchHome home;
    test::ScopedMemorySecretStore keyring;
    // Calling all() first stores the fallback record, which then keeps index 0 in the checks
    // below.
    const NodletRecord first = NodletStore::all()[0];
    const NodletRecord a = placed(1), b = placed(2);
    NodletStore::save(a);
    NodletStore::save(b);
    // The copy keeps the id of a, and save() matches by id: the list stays at three entries and
    // the new x of 50 lands at index 1.
    NodletRecord moved = a;
    moved.x = 50;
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
    // This has to be read before the next all(), which replaces the empty list.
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
    // nlohmann::json writes NaN and infinities as null, and a null coordinate decodes as absent,
    // so storing such a record would silently change it. Each round spoils one field of a fresh
    // record, so that a single bad field must be enough to stop the save.
    for (const double bad : {double(NAN), double(INFINITY), -double(INFINITY)}) {
        NodletRecord r = placed(2);
        r.height = bad;
        NodletStore::save(r);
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
    // The keyring item is named "order:" followed by the order's id, so each order has its own
    // entry.
    EXPECT_EQ(keyring->peek(Keychain::service, "order:ord_A"), order.token);
    EXPECT_EQ(NodletStore::all()[0].pendingOrder, order);

    // Every later save (a window move) leaves the keyring item alone.
    const int writes = keyring->writes();
    r.x = 5;
    NodletStore::save(r);
    // An unchanged token must not be written again, although save() runs for every change to the
    // record.
    EXPECT_EQ(keyring->writes(), writes);

    // Clearing the order deletes its token.
    r.pendingOrder.reset();
    // The reset touches only this local copy; the stored order and its token go when the record is
    // saved.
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
    // With no keyring to take it, a token left out of the text would exist nowhere after this
    // save.
    EXPECT_NE(storedText().find("\"token\":\"TOKEN\""), std::string::npos);
    EXPECT_EQ(NodletStore::all()[0].pendingOrder->token, "TOKEN");

    keyring->setAvailable(true);
    r.x = 1;
    // Only x changed, yet this save also moves the token: any save of the record with the keyring
    // back takes it out of the stored text.
    NodletStore::save(r);
    EXPECT_EQ(storedText().find("token"), std::string::npos);
    EXPECT_EQ(keyring->peek(Keychain::service, "order:ord_B"), "TOKEN");
    // The stored text no longer holds the token, so all() must have filled it in from the keyring.
    EXPECT_EQ(NodletStore::all()[0].pendingOrder->token, "TOKEN");
}
