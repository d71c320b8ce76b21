/*
 * Keeps the list of figures by decoding the stored bytes, changing the list in memory and writing
 * it back whole. Changes pass through all() and then write(), which also deletes the keyring
 * tokens of orders that have dropped out of the list. Encoding places tokens in the keyring and
 * decoding fetches them, so both have effects or needs beyond the bytes themselves.
 */
#include "state/NodletStore.hpp"

#include "platform/Defaults.hpp"
#include "state/Prefs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace nodlet::NodletStore {

namespace {
constexpr const char* listKey = "nodlets";
constexpr const char* unreadableKey = "nodlets.unreadable";

// Bytes that do not parse and valid JSON of another kind, such as an object, both give none.
std::optional<nlohmann::json> parseArray(const std::vector<std::uint8_t>& bytes) {
    try {
        auto json = nlohmann::json::parse(bytes.begin(), bytes.end());
        if (json.is_array()) return json;
    } catch (const nlohmann::json::exception&) {
    }
    return std::nullopt;
}

// The order ids a stored list refers to, without asking the keyring; empty for unreadable bytes.
std::set<std::string> orderIds(const std::optional<std::vector<std::uint8_t>>& bytes) {
    std::set<std::string> ids;
    if (!bytes) return ids;
    const auto array = parseArray(*bytes);
    if (!array) return ids;
    // An element that cannot be read is skipped and the others still count, whereas decode()
    // refuses the whole list.
    for (const auto& element : *array) {
        try {
            if (const auto order = NodletRecord::fromJson(element).pendingOrder) ids.insert(order->orderId);
        } catch (const NodletRecord::DecodeError&) {
        }
    }
    return ids;
}

// The order of steps protects the tokens: the earlier ids are read before the list is overwritten,
// and tokens are deleted only after the new list is stored. If the write fails, the old list still
// finds its tokens. With orders A and B before and only B after, A's token is forgotten.
void write(const std::vector<NodletRecord>& records) {
    const auto bytes = encode(records);
    if (!bytes) return; // the list as it was stays stored
    Defaults prefs = Defaults::standard();
    const auto before = orderIds(prefs.data(listKey));
    if (!prefs.setData(listKey, *bytes)) return;
    std::set<std::string> kept;
    for (const auto& r : records)
        if (r.pendingOrder) kept.insert(r.pendingOrder->orderId);
    for (const auto& id : before)
        if (!kept.count(id)) PaidOrder::forgetToken(id);
}

// A value outside the float range, such as 1e39, becomes 0; so does not-a-number, since its
// comparison is false.
float legacyYaw(const Defaults& prefs) {
    const double v = prefs.number("modelYaw").value_or(0);
    return std::fabs(v) <= double(std::numeric_limits<float>::max()) ? float(v) : 0.0f;
}
} // namespace

std::optional<std::vector<std::uint8_t>> encode(const std::vector<NodletRecord>& records) {
    // Every record is checked before the loop below, because store() places tokens and a later
    // refusal would come too late.
    if (!std::all_of(records.begin(), records.end(), [](const NodletRecord& r) { return r.isEncodable(); }))
        return std::nullopt;
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& r : records) {
        auto json = r.toJson();
        // Replaces the plain form written by toJson(), which leaves the token out.
        if (r.pendingOrder) json["pendingOrder"] = r.pendingOrder->store();
        array.push_back(std::move(json));
    }
    std::string text;
    try {
        text = array.dump();
    } catch (const nlohmann::json::exception&) { // a text that is not UTF-8
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::optional<std::vector<NodletRecord>> decode(const std::vector<std::uint8_t>& bytes) {
    const auto array = parseArray(bytes);
    if (!array) return std::nullopt;
    std::vector<NodletRecord> records;
    try {
        for (const auto& element : *array) {
            NodletRecord r = NodletRecord::fromJson(element);
            // Loads from the raw element, since fromJson() does not ask the keyring. The key must
            // exist here, or the record would have no pending order.
            if (r.pendingOrder) r.pendingOrder = PaidOrder::load(element.at("pendingOrder"));
            records.push_back(std::move(r));
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return records;
}

std::vector<NodletRecord> all() {
    Defaults prefs = Defaults::standard();
    const auto stored = prefs.data(listKey);
    if (stored) {
        auto records = decode(*stored);
        // An empty list falls through too, but is not kept as unreadable bytes.
        if (records && !records->empty()) return *records;
        // A list that cannot be read is replaced below; keep its bytes so a bad edit or a truncated
        // file does not silently lose every figure and its unfinished paid order.
        if (!records) prefs.setData(unreadableKey, *stored);
    }
    NodletRecord first;
    first.modelPath = prefs.string("modelPath");
    if (const auto origin = Prefs::windowOrigin()) {
        first.x = origin->x;
        first.y = origin->y;
    }
    first.height = Prefs::windowHeight();
    first.yaw = legacyYaw(prefs);
    // Stored at once so that the random id made for this record is found again by the next call.
    write({first});
    return {first};
}

void save(const NodletRecord& record) {
    // all() never returns an empty list, so saving an unknown record into an empty store keeps
    // two: the one built from the earlier keys and this one.
    auto list = all();
    const auto it =
        std::find_if(list.begin(), list.end(), [&](const NodletRecord& r) { return r.id == record.id; });
    if (it != list.end())
        *it = record;
    else
        list.push_back(record);
    write(list);
}

void remove(const Uuid& id) {
    auto list = all();
    list.erase(std::remove_if(list.begin(), list.end(), [&](const NodletRecord& r) { return r.id == id; }),
               list.end());
    // After the last figure is removed an empty array is stored, and the next all() builds a fresh
    // record from the earlier keys.
    write(list);
}

} // namespace nodlet::NodletStore
