#include "pipeline/PaidOrder.hpp"
#include "pipeline/Keychain.hpp"
#include "support/MemorySecretStore.hpp"

#include <gtest/gtest.h>

using namespace nodlet;
using nlohmann::json;

namespace {
PaidOrder fullOrder() {
    PaidOrder o;
    o.orderId = "ord_0123456789ABCDEF0123456789ABCDEF";
    o.token = std::string(64, 'A');
    o.checkoutUrl = "https://checkout.stripe.com/c/pay/1";
    o.apiBase = "https://orders.example.test/";
    o.creationPending = false;
    o.promo = "SPRING";
    return o;
}
} // namespace

TEST(PaidOrder, JsonForms) {
    struct Case {
        const char* name;
        const char* json;
        bool decodes;
        std::optional<PaidOrder> expected;
    };
    PaidOrder idOnly;
    idOnly.orderId = "ord_1";
    PaidOrder withToken = idOnly;
    withToken.token = "T";
    PaidOrder confirmed = idOnly;
    confirmed.creationPending = false;
    confirmed.checkoutUrl = "https://c";
    const Case cases[] = {
        {"only the id", R"({"orderId":"ord_1"})", true, idOnly},
        {"a token in the JSON is read", R"({"orderId":"ord_1","token":"T"})", true, withToken},
        {"nulls are absent, unknown keys ignored",
         R"({"orderId":"ord_1","token":null,"apiBase":null,"promo":null,"checkoutUrl":null,"creationPending":null,"x":1})",
         true, idOnly},
        {"false stays false", R"({"orderId":"ord_1","creationPending":false,"checkoutUrl":"https://c"})",
         true, confirmed},
        {"no id", R"({"token":"T"})", false, std::nullopt},
        {"id of the wrong type", R"({"orderId":7})", false, std::nullopt},
        {"creationPending as text", R"({"orderId":"ord_1","creationPending":"true"})", false, std::nullopt},
        {"promo as a number", R"({"orderId":"ord_1","promo":5})", false, std::nullopt},
        {"token as a number", R"({"orderId":"ord_1","token":5})", false, std::nullopt},
        {"not an object", R"(["ord_1"])", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.decodes) {
            EXPECT_THROW(PaidOrder::fromJson(json::parse(c.json)), PaidOrder::DecodeError);
            continue;
        }
        EXPECT_EQ(PaidOrder::fromJson(json::parse(c.json)), *c.expected);
    }

    // Writing: the id always, optionals only when present, never null, no token unless asked for.
    EXPECT_EQ(idOnly.toJson().dump(), R"({"orderId":"ord_1"})");
    EXPECT_EQ(
        fullOrder().toJson().dump(),
        R"({"orderId":"ord_0123456789ABCDEF0123456789ABCDEF","checkoutUrl":"https://checkout.stripe.com/c/pay/1",)"
        R"("apiBase":"https://orders.example.test/","creationPending":false,"promo":"SPRING"})");
    auto back = PaidOrder::fromJson(json::parse(fullOrder().toJson(true).dump()));
    EXPECT_EQ(back, fullOrder());
}

TEST(PaidOrder, EqualityComparesAllSixFields) {
    const PaidOrder base = fullOrder();
    EXPECT_EQ(base, fullOrder());
    std::vector<PaidOrder> variants(7, base);
    variants[0].orderId += "X";
    variants[1].token = "B";
    variants[2].checkoutUrl.reset();
    variants[3].apiBase = "https://other.example.test/";
    variants[4].creationPending = true;
    variants[5].creationPending.reset();
    variants[6].promo.reset();
    for (std::size_t i = 0; i < variants.size(); ++i)
        EXPECT_NE(variants[i], base) << i;
}

TEST(PaidOrder, TheTokenMovesFromTheJsonIntoTheKeyringAndIsWrittenOnlyWhenChanged) {
    test::ScopedMemorySecretStore keyring;
    const PaidOrder order =
        PaidOrder::fromJson(json{{"orderId", "ord_1"}, {"token", "TOKEN1"}, {"promo", "P"}});
    const auto stored = order.store();
    EXPECT_FALSE(stored.contains("token"));
    EXPECT_EQ(keyring->peek(Keychain::service, "order:ord_1"), "TOKEN1");
    EXPECT_EQ(keyring->writes(), 1);
    const PaidOrder back = PaidOrder::load(json::parse(stored.dump()));
    EXPECT_EQ(back, order);

    // Storing the same order again (every figure move does) leaves the item alone.
    order.store();
    EXPECT_EQ(keyring->writes(), 1);

    // A JSON token wins over the keyring's, and a changed token replaces the item.
    PaidOrder changed = order;
    changed.token = "TOKEN2";
    EXPECT_EQ(PaidOrder::load(changed.toJson(true)).token, "TOKEN2");
    changed.store();
    EXPECT_EQ(keyring->peek(Keychain::service, "order:ord_1"), "TOKEN2");

    // No token anywhere reads as an empty token.
    EXPECT_EQ(PaidOrder::load(json{{"orderId", "ord_none"}}).token, "");

    PaidOrder::forgetToken("ord_1");
    EXPECT_EQ(keyring->peek(Keychain::service, "order:ord_1"), std::nullopt);
}

TEST(PaidOrder, WhileTheKeyringIsDownTheTokenStaysInTheJson) {
    test::ScopedMemorySecretStore keyring;
    keyring->setAvailable(false);
    const PaidOrder order = fullOrder();
    const auto stored = order.store();
    ASSERT_TRUE(stored.contains("token"));
    EXPECT_EQ(stored["token"], order.token);
    EXPECT_EQ(PaidOrder::load(json::parse(stored.dump())), order) << "the order can still be resumed";

    // Once the keyring is back, the next store moves the token out of the JSON.
    keyring->setAvailable(true);
    const auto later = PaidOrder::load(json::parse(stored.dump())).store();
    EXPECT_FALSE(later.contains("token"));
    EXPECT_EQ(keyring->peek(Keychain::service, PaidOrder::tokenAccount(order.orderId)), order.token);
}
