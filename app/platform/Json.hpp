#pragma once
// Strict decoding of service replies and resource files with nlohmann::json: a required key that is
// missing, or a value of the wrong type, is a DecodingError, as is text that is not JSON.
#include "platform/Error.hpp"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace nodlet::Json {

class DecodingError : public Error {
  public:
    enum class Kind {
        corrupted,  ///< not JSON, or a value of the wrong type
        missingKey, ///< a required key is absent (or null)
    };
    DecodingError(Kind kind, std::string detail);
    Kind kind() const { return kind_; }
    /// What went wrong where, for the log (the key, or the parser's message); not shown to users.
    const std::string& detail() const { return detail_; }

  private:
    Kind kind_;
    std::string detail_;
};

/// How deep arrays and objects may nest in any JSON this program reads: far beyond every real file and
/// reply. nlohmann's parser copes with any depth, but its serializer, comparison and copy recurse once a
/// level, so deeper text would crash whatever later writes or compares the value.
constexpr std::size_t maxDepth = 512;
/// Whether arrays and objects in the text nest at most `limit` deep (brackets inside strings don't
/// count). A linear scan that needs no valid JSON: run it before handing text to the parser.
bool withinDepth(std::string_view text, std::size_t limit = maxDepth);

/// Fed JSON text one character at a time, tells the characters that stand outside every string from
/// those in one (its quotes and escapes included): what scans of text that may not parse build on.
class StringTracker {
  public:
    bool outside(char c) {
        if (inString_) {
            if (escaped_)
                escaped_ = false;
            else if (c == '\\')
                escaped_ = true;
            else if (c == '"')
                inString_ = false;
            return false;
        }
        if (c == '"') inString_ = true;
        return !inString_;
    }

  private:
    bool inString_ = false, escaped_ = false;
};

/// Throws DecodingError(corrupted) when the text is not one JSON value or nests deeper than maxDepth.
nlohmann::json parse(std::string_view text);
/// Throws DecodingError(corrupted) unless the value is an object.
const nlohmann::json& object(const nlohmann::json& value, const char* what);

/// A required member; throws DecodingError (missingKey when absent or null, corrupted for another type).
std::string requiredString(const nlohmann::json& object, const char* key);
const nlohmann::json& requiredArray(const nlohmann::json& object, const char* key);
/// An optional member: none when absent or null; throws DecodingError(corrupted) for another type.
std::optional<std::string> optionalString(const nlohmann::json& object, const char* key);

} // namespace nodlet::Json
