/*
 * Checks the parts of mesh generation that need no network: finding the model address in a
 * provider's reply, the wording of failures, and the data URL that carries the image. The replies
 * differ in shape, so the address search is tested on nested objects and arrays rather than on one
 * fixed layout.
 */
#include "pipeline/MeshGenerator.hpp"
#include "platform/Text.hpp"

#include <gtest/gtest.h>

using namespace nodlet;
using nlohmann::json;

// nlohmann::json keeps object keys sorted, so "a_file" comes before "model_mesh" and "mesh" before
// "model_glb". Those rows would give the other address if the search merely took keys in stored
// order. The ".glb" test ignores letter case and a query, while the "http" test does not ignore
// case.
TEST(FindGLBURL, FirstAddressWinsPreferredKeysFirst) {
    const struct {
        const char* name;
        json reply;
        std::optional<std::string> expected;
    } cases[] = {
        {"an upper-case .GLB with a query is returned as written",
         json::parse(R"({"model_urls":{"glb":"https://cdn.example/m/Model.GLB?x=1"}})"),
         "https://cdn.example/m/Model.GLB?x=1"},
        {"the http test is exact: HTTPS in capitals is no address",
         json::parse(R"({"glb":"HTTPS://cdn.example/model.glb"})"), std::nullopt},
        {"model_mesh nested one level deeper wins over a sibling key that is not preferred",
         json::parse(
             R"({"a_file":"https://x.example/a.glb","model_mesh":{"url":"https://x.example/m.glb"}})"),
         "https://x.example/m.glb"},
        {"preferred keys in their order: model_glb before mesh",
         json::parse(R"({"mesh":"https://x.example/mesh.glb","model_glb":"https://x.example/glb.glb"})"),
         "https://x.example/glb.glb"},
        {"an address under a key that is not preferred is still found",
         json::parse(R"({"outputs":[{"file":{"href":"http://x.example/deep.glb"}}]})"),
         "http://x.example/deep.glb"},
        {"an .obj address is none", json::parse(R"({"model":"https://x.example/model.obj"})"), std::nullopt},
        {"an array in order: the .obj is passed over for the .glb",
         json::parse(R"(["https://x.example/a.obj","https://x.example/b.glb"])"), "https://x.example/b.glb"},
        {"numbers, booleans and null hold no address", json::parse(R"({"glb":[1,true,null]})"), std::nullopt},
        {"a preferred key holding nothing gives way to the other values",
         json::parse(R"({"model":"none","z":"http://x.example/z.glb"})"), "http://x.example/z.glb"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MeshServices::findGLBURL(c.reply), c.expected) << c.name;
}

TEST(MeshGenFailure, TextsCutBodiesAndPayloadsButNeverMessages) {
    // 500 characters is longer than the 400 at which bodies and payloads are cut, so a cut shows.
    const std::string long500(500, 'b');
    EXPECT_STREQ(MeshGenFailure::http("Meshy", 401, "{\"message\":\"bad key\"}").what(),
                 "Meshy error 401: {\"message\":\"bad key\"}");
    EXPECT_EQ(std::string(MeshGenFailure::http("fal", 500, long500).what()),
              "fal error 500: " + long500.substr(0, 400));
    EXPECT_EQ(std::string(MeshGenFailure::noModelURL(long500).what()),
              "No GLB in provider response: " + long500.substr(0, 400));
    // The failure message is kept whole, all 500 characters of it.
    EXPECT_EQ(std::string(MeshGenFailure::failed(long500).what()), "3D generation failed: " + long500);
    EXPECT_STREQ(MeshGenFailure::timeout().what(), "3D generation timed out.");
    // A success status can be a failure too, and it is kept as given.
    EXPECT_EQ(MeshGenFailure::http("download", 204, "u").status(), 204);
    EXPECT_EQ(MeshGenFailure::timeout().kind(), MeshGenFailure::Kind::timeout);
}

TEST(MeshServices, TheImageGoesAsAPngDataUrlWithoutLineBreaks) {
    // 100 bytes become 136 base64 characters, long enough for an encoder that wraps at 64 or 76
    // columns to insert a line break.
    const std::vector<std::uint8_t> png(100, 0xAB);
    const std::string url = MeshServices::pngDataUrl(png);
    EXPECT_EQ(url.rfind("data:image/png;base64,", 0), 0u);
    EXPECT_EQ(url.find('\n'), std::string::npos);
    // 22 is the length of the "data:image/png;base64," prefix; the rest must decode to the same
    // bytes.
    EXPECT_EQ(Text::base64Decode(url.substr(22)), png);
}
