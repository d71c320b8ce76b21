// Where the order server is: the candidates in their order, their trimming, and the address rules that
// keep a bearer token off plain http to anything but this machine.
#include "pipeline/NodletAPI.hpp"
#include "platform/Defaults.hpp"
#include "platform/Json.hpp"
#include "platform/Url.hpp"
#include "support/ScratchHome.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

using namespace nodlet;

namespace {

// A private home, an installation file of the test's own and no address in the environment.
struct Candidates : ::testing::Test {
    test::ScratchHome home;
    std::string installation = home.root() + "/installation.json";

    Candidates() {
        ::unsetenv("NODLET_API_BASE");
        ::setenv("NODLET_INSTALLATION", installation.c_str(), 1);
    }
    ~Candidates() override {
        ::unsetenv("NODLET_API_BASE");
        ::unsetenv("NODLET_INSTALLATION");
    }
    void set(const std::optional<std::string>& environment, const std::optional<std::string>& preference,
             const std::optional<std::string>& installed) {
        if (environment)
            ::setenv("NODLET_API_BASE", environment->c_str(), 1);
        else
            ::unsetenv("NODLET_API_BASE");
        if (preference)
            Defaults::standard().setString("apiBase", *preference);
        else
            Defaults::standard().remove("apiBase");
        nlohmann::json file = nlohmann::json::object();
        if (installed) file["NodletAPIBase"] = *installed;
        std::FILE* out = std::fopen(installation.c_str(), "w");
        std::fputs(file.dump().c_str(), out);
        std::fclose(out);
    }
};

} // namespace

TEST(NodletAPIAddress, ValidationTable) {
    const struct {
        const char* text;
        bool accepted;
    } cases[] = {
        {"https://orders.example.com", true},
        {"https://orders.example.com:8443/api/", true},
        {"http://localhost", true},
        {"http://localhost:8080/api", true},
        {"http://127.0.0.1", true},
        {"http://127.0.0.1:9/", true},
        {"http://[::1]", true},
        {"http://[::1]:8080/x", true},
        {"HTTPS://orders.example.com", false},
        {"Https://orders.example.com", false},
        {"http://LOCALHOST", false},
        {"http://example.com", false},
        {"http://127.0.0.2", false},
        {"http://localhost.example.com", false},
        {"ftp://orders.example.com", false},
        {"https://user@orders.example.com", false},
        {"https://user:secret@orders.example.com", false},
        {"https://@orders.example.com", false},
        {"https://orders.example.com/?", false},
        {"https://orders.example.com?a=1", false},
        {"https://orders.example.com#", false},
        {"https://orders.example.com/#top", false},
        {"https://", false},
        {"https:///path", false},
        {"https://:443", false},
        {"orders.example.com", false},
        {"https:orders.example.com", false},
        {"https://orders.example.com\n", false},
        {"https://orders example.com", false},
        {"https://orders.example.com:port", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto base = NodletAPI::validatedBase(c.text);
        EXPECT_EQ(base.has_value(), c.accepted);
        // Kept exactly, path and trailing "/" included.
        if (base) {
            EXPECT_EQ(*base, c.text);
        }
    }
}

TEST_F(Candidates, FirstNonEmptyTrimmedCandidateDecidesAndARefusedOneIsNotReplaced) {
    using O = std::optional<std::string>;
    const struct {
        O environment, preference, installed;
        O expected;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"https://env.example.com", "https://pref.example.com", "https://inst.example.com",
         "https://env.example.com"},
        {"", "https://pref.example.com", std::nullopt, "https://pref.example.com"},
        {" \t ", "https://pref.example.com", std::nullopt, "https://pref.example.com"},
        {std::nullopt, "", "https://inst.example.com/api", "https://inst.example.com/api"},
        {"\t https://env.example.com/api/ \u00A0", std::nullopt, std::nullopt,
         "https://env.example.com/api/"},
        // A line break is not trimmed: the address is refused, and so is paid mode.
        {"https://env.example.com\n", "https://pref.example.com", std::nullopt, std::nullopt},
        {"http://example.com", "https://pref.example.com", "https://inst.example.com", std::nullopt},
        {std::nullopt, "http://pref.example.com", "https://inst.example.com", std::nullopt},
        {std::nullopt, std::nullopt, "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.environment.value_or("<unset>") + " | " + c.preference.value_or("<unset>") + " | " +
                     c.installed.value_or("<unset>"));
        set(c.environment, c.preference, c.installed);
        const auto api = NodletAPI::configured();
        ASSERT_EQ(api.has_value(), c.expected.has_value());
        if (api) {
            EXPECT_EQ(api->base(), *c.expected);
        }
    }
}

TEST_F(Candidates, APreferenceChangeIsSeenAtTheNextLookup) {
    set(std::nullopt, "https://one.example.com", std::nullopt);
    EXPECT_EQ(NodletAPI::configured()->base(), "https://one.example.com");
    Defaults::standard().setString("apiBase", "https://two.example.com");
    EXPECT_EQ(NodletAPI::configured()->base(), "https://two.example.com");
    Defaults::standard().setBoolean("apiBase", true); // not a string: absent
    EXPECT_FALSE(NodletAPI::configured());
}

TEST(NodletAPIAddress, RequestAddressesHaveOneSlashAndIdsStayOneSegment) {
    for (const char* base : {"http://127.0.0.1:9/api", "http://127.0.0.1:9/api/"})
        EXPECT_EQ(NodletAPI(base).address("v1/config"), "http://127.0.0.1:9/api/v1/config");
    EXPECT_EQ(NodletAPI("https://orders.example.com").address("v1/config"),
              "https://orders.example.com/v1/config");

    const struct {
        const char* text;
        const char* segment;
    } cases[] = {
        {"ord_0123456789ABCDEF0123456789ABCDEF", "ord_0123456789ABCDEF0123456789ABCDEF"},
        {"../../admin", "..%2F..%2Fadmin"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"a?b#c", "a%3Fb%23c"},
        {"a/b", "a%2Fb"},
        {"50% off", "50%25%20off"},
        {"caf\u00E9", "caf%C3%A9"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Url::pathSegment(c.text), c.segment);
    }
}

TEST(NodletAPIAddress, FailureTextCutsTheBodyAndNamesARefusedPromo) {
    const std::string longBody = std::string(150, 'a') + std::string(150, 'b');
    const NodletAPI::Failure failure(500, longBody);
    EXPECT_EQ(std::string(failure.what()), "Server error 500: " + longBody.substr(0, 200));
    EXPECT_EQ(failure.body(), longBody);
    EXPECT_EQ(failure.status(), 500);
    // Characters, not bytes: 200 user-perceived characters of a body of accented letters.
    std::string accented;
    for (int i = 0; i < 250; ++i)
        accented += "e\u0301";
    std::string expected;
    for (int i = 0; i < 200; ++i)
        expected += "e\u0301";
    EXPECT_EQ(NodletAPI::Failure::describe(502, accented), "Server error 502: " + expected);
    EXPECT_EQ(NodletAPI::Failure::describe(0, ""), "Server error 0: ");
    for (int status : {400, 404, 500})
        EXPECT_EQ(NodletAPI::Failure::describe(status, R"({"error":"invalid_promo"})"),
                  "That promo code isn\u2019t valid or has been used up.");
    EXPECT_EQ(NodletAPI::Failure::describe(404, "INVALID_PROMO"), "Server error 404: INVALID_PROMO");
}

TEST(NodletAPIAddress, WireTypesDecodeByTheirRules) {
    using C = NodletAPI::Configuration;
    EXPECT_THROW(C::decode("{}"), Json::DecodingError);
    EXPECT_THROW(C::decode(R"({"paywallEnabled":true,"price":""})"), Json::DecodingError);
    EXPECT_THROW(C::decode(R"({"paywallEnabled":"no","price":"$5"})"), Json::DecodingError);
    EXPECT_THROW(C::decode(""), Json::DecodingError);
    const C off = C::decode(R"({"paywallEnabled":false})");
    EXPECT_FALSE(off.paywallEnabled);
    EXPECT_FALSE(off.price);
    EXPECT_TRUE(C::decode(R"({"price":"$5"})").paywallEnabled);
    EXPECT_TRUE(C::decode(R"({"paywallEnabled":null,"price":"$5"})").paywallEnabled);
    EXPECT_EQ(C::decode(R"({"price":" "})").price, " ");

    using S = NodletAPI::Status;
    const std::string base = R"("id":"ord_1","status":"paid")";
    EXPECT_THROW(S::decode("{" + base + R"(,"attemptsLeft":1})"), Json::DecodingError);
    EXPECT_THROW(S::decode("{" + base + R"(,"files":[]})"), Json::DecodingError);
    EXPECT_THROW(S::decode("{" + base + R"(,"attemptsLeft":"1","files":[]})"), Json::DecodingError);
    EXPECT_THROW(S::decode("{" + base + R"(,"attemptsLeft":1,"files":[3]})"), Json::DecodingError);
    EXPECT_THROW(S::decode(R"({"status":"paid","attemptsLeft":1,"files":[]})"), Json::DecodingError);
    const S s = S::decode(
        "{" + base + R"(,"attemptsLeft":-1,"files":["toy.png"],"stage":null,"reason":"x","extra":{"a":1}})");
    EXPECT_EQ(s.attemptsLeft, -1);
    EXPECT_FALSE(s.stage);
    EXPECT_EQ(s.reason, "x");
    EXPECT_TRUE(s.lists("toy.png"));
    EXPECT_FALSE(s.lists("Toy.png"));

    EXPECT_THROW(NodletAPI::Promo::decode(R"({"code":"A","price":"$4"})"), Json::DecodingError);
    EXPECT_EQ(NodletAPI::Promo::decode(R"({"code":"A","percentOff":20,"price":"$4"})"),
              (NodletAPI::Promo{"A", 20, "$4"}));
}

TEST(NodletAPIAddress, OnlyPaidOrFurtherOrdersResumeWithoutPayment) {
    const struct {
        const char* status;
        std::int64_t attempts;
        bool resumes;
    } cases[] = {
        {"ready", 0, true},
        {"paid", 0, true},
        {"generating", 0, true},
        {"complete", 0, true},
        {"failed", 1, true},
        {"failed", 0, false},
        {"failed", -1, false},
        {"processing_payment", 3, false},
        {"awaiting_payment", 3, false},
        {"Complete", 0, false},
        {"refunded", 1, false},
        {"", 1, false},
    };
    for (const auto& c : cases) {
        NodletAPI::Status s;
        s.status = c.status;
        s.attemptsLeft = c.attempts;
        EXPECT_EQ(s.canResumeWithoutPayment(), c.resumes) << c.status << " " << c.attempts;
    }
}
