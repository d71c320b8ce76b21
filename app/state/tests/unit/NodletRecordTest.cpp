/*
 * Checks how NodletRecord turns into JSON and back, and when two records count as equal. Decoding
 * runs over a table of raw texts that either yield one expected minimal record or throw
 * DecodeError. The writing tests pass toJson() through text into fromJson() and compare with the
 * source by operator==, so they lean on the equality rules pinned down in the last test.
 */
#include "state/NodletRecord.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace nodlet;
using nlohmann::json;

namespace {
// Upper case on purpose: the lower-case case below matches it only if decoding normalises the id.
const char* idText = "0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B";
}

TEST(NodletRecord, DecodeCases) {
    struct Case {
        const char* name;
        const char* json;
        bool decodes;
    };
    // Every decoding case carries this same id, height 360 and yaw 0, because the loop checks them
    // all against one set of values. Optional keys may be absent or null, but not of a wrong kind.
    // A yaw of 1e300 fits a double but lies far above the float limit of about 3.4e38, so it has
    // to be refused.
    const Case cases[] = {
        {"only id, height and yaw", R"({"id":"0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B","height":360,"yaw":0})",
         true},
        {"lower-case id", R"({"id":"0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b","height":360,"yaw":0})", true},
        {"null optionals",
         R"({"id":"0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B","modelPath":null,"x":null,"y":null,"pendingOrder":null,"height":360,"yaw":0})",
         true},
        {"unknown keys",
         R"({"id":"0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B","height":360,"yaw":0,"extra":[1],"1":2})", true},
        {"missing height", R"({"id":"0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B","yaw":0})", false},
        {"missing yaw", R"({"id":"0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B","height":360})", false},
        {"yaw as a string", R"({"id":"0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B","height":360,"yaw":"0"})", false},
        {"yaw beyond a 32-bit float",
         R"({"id":"0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B","height":360,"yaw":1e300})", false},
        {"height as a Boolean", R"({"id":"0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B","height":true,"yaw":0})",
         false},
        {"no id", R"({"height":360,"yaw":0})", false},
        {"id that is no UUID", R"({"id":"figure-1","height":360,"yaw":0})", false},
        {"modelPath as a number",
         R"({"id":"0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B","modelPath":1,"height":360,"yaw":0})", false},
        {"x as a string", R"({"id":"0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B","x":"1","height":360,"yaw":0})",
         false},
        {"malformed pendingOrder",
         R"({"id":"0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B","height":360,"yaw":0,"pendingOrder":{"token":"T"}})",
         false},
        {"pendingOrder that is no object",
         R"({"id":"0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B","height":360,"yaw":0,"pendingOrder":"ord_1"})",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.decodes) {
            const auto r = NodletRecord::fromJson(json::parse(c.json));
            EXPECT_EQ(r.id.string(), idText);
            EXPECT_FALSE(r.modelPath);
            EXPECT_FALSE(r.x);
            EXPECT_FALSE(r.pendingOrder);
            EXPECT_EQ(r.height, 360.0);
            EXPECT_EQ(r.yaw, 0.0f);
        } else {
            EXPECT_THROW(NodletRecord::fromJson(json::parse(c.json)), NodletRecord::DecodeError);
        }
    }
}

TEST(NodletRecord, MinimalRecordWritesExactlyThreeKeys) {
    NodletRecord r;
    const auto j = r.toJson();
    ASSERT_EQ(j.size(), 3u);
    // nlohmann::json sorts its keys by default, which would put height first; id in front shows
    // that the writer's order is kept.
    EXPECT_EQ(j.begin().key(), "id");
    EXPECT_TRUE(j.contains("height"));
    EXPECT_TRUE(j.contains("yaw"));
    EXPECT_EQ(j["id"], r.id.string());
    EXPECT_EQ(NodletRecord::fromJson(json::parse(j.dump())), r);
}

TEST(NodletRecord, FullRecordRoundTrips) {
    NodletRecord r;
    r.modelPath = "/home/u/.local/share/NodletApp/Models/nodlet-2026-01-01T00-00-00Z/nodlet.glb";
    r.x = -120.5;
    r.y = 1e-3;
    r.height = 540;
    // 0.1 has no exact binary form, so the text needs enough digits to give back the same float.
    r.yaw = 0.1f;
    PaidOrder order;
    order.orderId = "ord_1";
    order.apiBase = "https://orders.example.test";
    order.creationPending = true;
    r.pendingOrder = order;
    const auto text = r.toJson().dump();
    // The order's token was left unset, and then not even its key is written.
    EXPECT_EQ(text.find("token"), std::string::npos);
    EXPECT_EQ(NodletRecord::fromJson(json::parse(text)), r);
}

TEST(NodletRecord, EqualityIsFieldwiseAndNotANumberIsUnequal) {
    NodletRecord a;
    NodletRecord b = a;
    EXPECT_EQ(a, b);
    // An x of 0 is a position and differs from having no x.
    b.x = 0;
    EXPECT_NE(a, b);
    b = a;
    b.yaw = std::nanf("");
    // NaN never equals itself, so a record holding one is unequal even to itself.
    EXPECT_NE(b, b);
    EXPECT_FALSE(b.isEncodable());
    b = a;
    b.id = Uuid::random();
    EXPECT_NE(a, b);
}
