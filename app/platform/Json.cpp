/*
 * Turns text into JSON values and reads typed members from them, reporting failure as a
 * DecodingError with one of two general messages and the particulars in its detail. parse() scans
 * the depth before the parser runs, and the member readers share one lookup. Pass a value through
 * object() before reading members: a lookup in an array or a number finds nothing, so a wrong
 * shape would be reported as a missing key.
 */
#include "platform/Json.hpp"

namespace nodlet::Json {

namespace {
std::string messageFor(DecodingError::Kind kind) {
    return kind == DecodingError::Kind::missingKey
               ? "The data couldn\u2019t be read because it is missing."
               : "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
}

// The pointer leads into `object` and is valid only while that value lives unchanged.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}
} // namespace

DecodingError::DecodingError(Kind kind, std::string detail)
    : Error(messageFor(kind)), kind_(kind), detail_(std::move(detail)) {}

// With a limit of 2, "[[1]]" passes, while "[[[" fails at its third bracket.
bool withinDepth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    StringTracker strings;
    for (const char c : text) {
        if (!strings.outside(c)) continue;
        switch (c) {
        case '[':
        case '{':
            if (++depth > limit) return false;
            break;
        case ']':
        case '}':
            // The text is not validated yet, so a closing bracket may come first; without this
            // test the unsigned depth would wrap round to a huge number.
            if (depth > 0) --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

nlohmann::json parse(std::string_view text) {
    if (!withinDepth(text))
        throw DecodingError(DecodingError::Kind::corrupted,
                            "nested deeper than " + std::to_string(maxDepth) + " levels");
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw DecodingError(DecodingError::Kind::corrupted, e.what());
    }
}

// Hands back the reference it was given, not a copy, so the value must outlive the result.
const nlohmann::json& object(const nlohmann::json& value, const char* what) {
    if (!value.is_object())
        throw DecodingError(DecodingError::Kind::corrupted, std::string(what) + " is not an object");
    return value;
}

std::string requiredString(const nlohmann::json& object, const char* key) {
    const auto* value = member(object, key);
    if (!value) throw DecodingError(DecodingError::Kind::missingKey, std::string("no \"") + key + "\"");
    if (!value->is_string())
        throw DecodingError(DecodingError::Kind::corrupted, std::string("\"") + key + "\" is not a string");
    return value->get<std::string>();
}

// The array stays inside `object`; keep that alive while using the result.
const nlohmann::json& requiredArray(const nlohmann::json& object, const char* key) {
    const auto* value = member(object, key);
    if (!value) throw DecodingError(DecodingError::Kind::missingKey, std::string("no \"") + key + "\"");
    if (!value->is_array())
        throw DecodingError(DecodingError::Kind::corrupted, std::string("\"") + key + "\" is not an array");
    return *value;
}

std::optional<std::string> optionalString(const nlohmann::json& object, const char* key) {
    const auto* value = member(object, key);
    if (!value) return std::nullopt;
    if (!value->is_string())
        throw DecodingError(DecodingError::Kind::corrupted, std::string("\"") + key + "\" is not a string");
    return value->get<std::string>();
}

} // namespace nodlet::Json
