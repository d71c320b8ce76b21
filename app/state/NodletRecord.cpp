/*
 * Translates one figure record to JSON and back. Reading goes through small helpers that treat a
 * missing key and a null alike, and reports a refused value as DecodeError, with a pending order's
 * own decoding error turned into the same type. Writing does not check the numbers, so
 * isEncodable() has to be asked before toJson() output is stored.
 */
#include "state/NodletRecord.hpp"

#include <cmath>
#include <limits>

namespace nodlet {

namespace {
using Json = nlohmann::json;

// The pointer refers into the given JSON and is valid only while that value lives unchanged.
const Json* optionalValue(const Json& json, const char* key) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) return nullptr;
    return &*it;
}

double requiredNumber(const Json& json, const char* key) {
    const Json* v = optionalValue(json, key);
    if (v == nullptr || !v->is_number())
        throw NodletRecord::DecodeError(std::string("The figure record has no number \"") + key + "\"");
    return v->get<double>();
}

std::optional<double> optionalNumber(const Json& json, const char* key) {
    const Json* v = optionalValue(json, key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_number())
        throw NodletRecord::DecodeError(std::string("The figure record's \"") + key + "\" is not a number");
    return v->get<double>();
}
} // namespace

nlohmann::ordered_json NodletRecord::toJson() const {
    nlohmann::ordered_json json;
    json["id"] = id.string();
    if (modelPath) json["modelPath"] = *modelPath;
    if (x) json["x"] = *x;
    if (y) json["y"] = *y;
    json["height"] = height;
    // Widening a float to double is exact, so narrowing it again in fromJson gives back the same
    // float.
    json["yaw"] = double(yaw);
    if (pendingOrder) json["pendingOrder"] = pendingOrder->toJson();
    return json;
}

NodletRecord NodletRecord::fromJson(const Json& json) {
    if (!json.is_object()) throw DecodeError("The figure record is not a JSON object");
    NodletRecord record;
    const Json* id = optionalValue(json, "id");
    // An id of another kind than text ends up as no UUID, just like a missing one.
    const auto uuid =
        id != nullptr && id->is_string() ? Uuid::parse(id->get_ref<const std::string&>()) : std::nullopt;
    if (!uuid) throw DecodeError("The figure record has no valid \"id\"");
    record.id = *uuid;
    if (const Json* path = optionalValue(json, "modelPath")) {
        if (!path->is_string()) throw DecodeError("The figure record's \"modelPath\" is not a text");
        record.modelPath = path->get<std::string>();
    }
    record.x = optionalNumber(json, "x");
    record.y = optionalNumber(json, "y");
    record.height = requiredNumber(json, "height");
    const double yaw = requiredNumber(json, "yaw");
    // Checked before the cast because converting a double beyond the float range is undefined. A
    // yaw of 1e39 is refused here, as the largest float is about 3.4e38.
    if (std::fabs(yaw) > double(std::numeric_limits<float>::max()))
        throw DecodeError("The figure record's \"yaw\" does not fit a 32-bit number");
    record.yaw = float(yaw);
    if (const Json* order = optionalValue(json, "pendingOrder")) {
        try {
            record.pendingOrder = PaidOrder::fromJson(*order);
        } catch (const PaidOrder::DecodeError& e) {
            // Rethrown so that callers need to catch only the record's error type, as the store
            // does when it collects order ids.
            throw DecodeError(e.what());
        }
    }
    return record;
}

// JSON has no form for infinity or not-a-number; the library would write null, which fromJson
// refuses for height and yaw.
bool NodletRecord::isEncodable() const {
    return (!x || std::isfinite(*x)) && (!y || std::isfinite(*y)) && std::isfinite(height) &&
           std::isfinite(yaw);
}

} // namespace nodlet
