/*
 * Registers canned replies on a fake server so that client code can run a whole generation job:
 * submit, poll for status, fetch the result, download the model. Poll replies come from a caller's
 * list, stepped through by a counter that lives in the handler. The rest supplies what such a test
 * needs around it: a tiny valid model, and a settings file that an environment variable points to
 * while the override object lives.
 */
#include "support/ServiceFakes.hpp"

#include "platform/Files.hpp"
#include "platform/ImageCodec.hpp"
#include "platform/Text.hpp"
#include "support/GltfBuilder.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>

namespace nodlet::test {

namespace {
std::string text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

void replaceAll(std::string& body, const std::string& from, const std::string& to) {
    // Continues behind the inserted text, so a replacement that contains the search text is not
    // expanded again.
    for (std::size_t at = body.find(from); at != std::string::npos; at = body.find(from, at + to.size()))
        body.replace(at, from.size(), to);
}

// Past the end the last body repeats: with two bodies, polls 0, 1, 2, 3 get bodies 0, 1, 1, 1. A
// client may thus poll more often than the test listed. An empty list answers with an empty
// object.
FakeReply jsonReplies(const std::vector<std::string>& bodies, std::size_t index) {
    return FakeReply(200, bodies.empty() ? "{}" : bodies[std::min(index, bodies.size() - 1)]);
}
} // namespace

std::vector<std::uint8_t> squareGlb() {
    GltfBuilder b;
    nlohmann::json primitive;
    primitive["attributes"]["POSITION"] = b.addFloats({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, "VEC3");
    primitive["attributes"]["NORMAL"] = b.addFloats({0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}, "VEC3");
    // glTF puts texture row 0 at the top, so v is 1 at the bottom corners and 0 at the top ones,
    // which shows the image upright.
    primitive["attributes"]["TEXCOORD_0"] = b.addFloats({0, 1, 1, 1, 1, 0, 0, 0}, "VEC2");
    // Both triangles run counter-clockwise seen from +z, which agrees with the normals.
    primitive["indices"] = b.addIndices({0, 1, 2, 0, 2, 3});
    // Alpha is 200 as well, so the texture is slightly transparent.
    std::vector<std::uint8_t> px(4 * 4 * 4, 200);
    const int texture = b.addImageTexture(ImageCodec::encodePng(Image(4, 4, std::move(px))), "image/png");
    primitive["material"] =
        b.add("materials", {{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", texture}}}}}});
    b.add("meshes", {{"primitives", {primitive}}});
    // Mesh 0 and node 0 can be written as plain numbers because the builder is new and these are
    // its first entries.
    b.add("nodes", {{"mesh", 0}});
    b.json["scenes"] = {{{"nodes", {0}}}};
    b.json["scene"] = 0;
    return b.glb();
}

void serveImageEdits(FakeServer& server, const std::vector<std::uint8_t>& png) {
    // The extra pair of braces makes data an array with one object; with one pair fewer it would
    // be the object itself.
    const nlohmann::json reply = {{"created", 1}, {"data", {{{"b64_json", Text::base64Encode(text(png))}}}}};
    server.on("POST", "/v1/images/edits", FakeReply(200, reply.dump()));
}

void serveFal(FakeServer& server, const std::string& modelID, const std::vector<std::string>& statuses,
              const std::vector<std::uint8_t>& model) {
    // The replies carry absolute URLs for the client to follow, so the server's address must
    // already be final.
    const std::string base = server.baseUrl();
    server.on("POST", "/" + modelID,
              FakeReply(200, nlohmann::json{{"request_id", "1"},
                                            {"status_url", base + "/requests/1/status"},
                                            {"response_url", base + "/requests/1"}}
                                 .dump()));
    // An atomic can't be copied, so the handler holds it by shared pointer: copies of the handler
    // count together, and the counter outlives this call. It isn't reset by a new submission,
    // which continues where the last one stopped.
    auto polls = std::make_shared<std::atomic<std::size_t>>(0);
    server.on("GET", "/requests/1/status",
              [statuses, polls](const RecordedRequest&) { return jsonReplies(statuses, (*polls)++); });
    server.on("GET", "/requests/1",
              FakeReply(200, nlohmann::json{{"model_mesh", {{"url", base + "/files/model.glb"}}}}.dump()));
    server.on("GET", "/files/model.glb", FakeReply(200, text(model), "model/gltf-binary"));
}

void serveMeshy(FakeServer& server, const std::vector<std::string>& polls,
                const std::vector<std::uint8_t>& model) {
    const std::string task = "/openapi/v1/image-to-3d";
    server.on("POST", task, FakeReply(202, R"({"result":"task-1"})"));
    // The caller's bodies may name the server as $BASE, as its address need not be known when they
    // are written. The placeholder is filled in once, here.
    std::vector<std::string> bodies = polls;
    for (auto& body : bodies)
        replaceAll(body, "$BASE", server.baseUrl());
    auto count = std::make_shared<std::atomic<std::size_t>>(0);
    server.on("GET", task + "/task-1",
              [bodies, count](const RecordedRequest&) { return jsonReplies(bodies, (*count)++); });
    server.on("GET", "/files/model.glb", FakeReply(200, text(model), "model/gltf-binary"));
}

// The result still contains $BASE and becomes usable through serveMeshy, which serves the glb path
// but registers nothing for the fbx one.
std::string meshySucceeded(int progress) {
    return R"({"id":"task-1","status":"SUCCEEDED","progress":)" + std::to_string(progress) +
           R"(,"model_urls":{"glb":"$BASE/files/model.glb","fbx":"$BASE/files/model.fbx"}})";
}

std::string writeInstallation(const std::string& path, const std::string& imageBase,
                              const std::string& falQueue, const std::string& meshyBase) {
    const nlohmann::json settings = {{"imageServiceBase", imageBase},
                                     {"falQueueBase", falQueue},
                                     {"falDisplayName", "fal test queue"},
                                     {"meshyBase", meshyBase}};
    Files::writeAtomically(path, settings.dump(2));
    // Handing the path back lets a call be passed straight to InstallationOverride.
    return path;
}

InstallationOverride::InstallationOverride(const std::string& path) {
    // Must come before setenv, which would replace the value to be restored. If the variable was
    // unset, saved_ stays empty and the destructor unsets it again.
    if (const char* value = std::getenv("NODLET_INSTALLATION")) saved_ = value;
    ::setenv("NODLET_INSTALLATION", path.c_str(), 1);
}

InstallationOverride::~InstallationOverride() {
    if (saved_)
        ::setenv("NODLET_INSTALLATION", saved_->c_str(), 1);
    else
        ::unsetenv("NODLET_INSTALLATION");
}

} // namespace nodlet::test
