#pragma once
// The user's preferences: one JSON file per domain, read afresh on every access (no cache), so that the
// desktop program and the command line see each other's writes at once. Every write is a
// read-modify-write of the whole file under an exclusive lock file, landing through a temporary file,
// fsync and rename; files are created 0600 in 0700 folders (they can hold order credentials).
//
// Value kinds stay apart: string, Boolean, number (JSON integers count), bytes (stored as
// {"$data": "<base64>"}), array and dictionary. A missing value or one of another kind reads as none, and
// callers use their own default. Failures are never reported as errors: an unreadable file (no JSON object,
// nested deeper than Json::maxDepth, or no regular file) reads as an empty domain, and the next write
// first keeps it aside as "defaults.json.unreadable" (or "-2", "-3", ... when earlier copies are there);
// a failed write leaves the old file. The setters return whether the value was written.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nodlet {

class Defaults {
  public:
    /// The standard domain: <config home>/NodletApp/defaults.json.
    static Defaults standard();
    /// The named domain (suite) `name`: <config home>/<name>/defaults.json.
    static Defaults suite(const std::string& name);
    /// A domain kept in the given file.
    explicit Defaults(std::string path) : path_(std::move(path)) {}

    const std::string& path() const { return path_; }

    std::optional<std::string> string(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;
    std::optional<double> number(const std::string& key) const;
    std::optional<std::vector<std::uint8_t>> data(const std::string& key) const;
    /// The array in its stored form (byte values inside it stay {"$data": ...} objects).
    std::optional<nlohmann::json> array(const std::string& key) const;
    /// A dictionary (a JSON object that is not a stored byte value).
    std::optional<nlohmann::json> dictionary(const std::string& key) const;
    /// The value of any kind in its stored form; for copying a value between domains with its kind.
    std::optional<nlohmann::json> value(const std::string& key) const;
    bool contains(const std::string& key) const { return value(key).has_value(); }

    bool setString(const std::string& key, std::string_view value);
    bool setBoolean(const std::string& key, bool value);
    /// A non-finite number is not written.
    bool setNumber(const std::string& key, double value);
    bool setData(const std::string& key, const std::vector<std::uint8_t>& value);
    /// Not written unless `value` is an array without non-finite numbers.
    bool setArray(const std::string& key, const nlohmann::json& value);
    /// Not written unless `value` is an object without non-finite numbers.
    bool setDictionary(const std::string& key, const nlohmann::json& value);
    /// A value in stored form, as value() gives it; not written when it holds a non-finite number or null.
    bool setValue(const std::string& key, const nlohmann::json& value);
    /// False only when the file could not be written; removing a missing key writes nothing.
    bool remove(const std::string& key);

    /// The whole domain as one JSON object (empty when missing or unreadable).
    nlohmann::json snapshot() const;

    /// A byte value in stored form, for arrays and dictionaries that hold bytes.
    static nlohmann::json storedData(const std::vector<std::uint8_t>& bytes);
    static bool isStoredData(const nlohmann::json& value);

  private:
    /// Runs `change` on the current content under the lock and writes the result when it returns true.
    bool update(const std::function<bool(nlohmann::json&)>& change);

    std::string path_;
};

} // namespace nodlet
