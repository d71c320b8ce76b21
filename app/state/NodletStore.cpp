#include "state/NodletStore.hpp"

#include "platform/Defaults.hpp"
#include "platform/Json.hpp"
#include "platform/Log.hpp"
#include "state/Prefs.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

namespace nodlet::NodletStore {

namespace {

// One stored record with its order's token, which lives in the keyring when it can.
NodletRecord recordFrom(const nlohmann::json& element) {
    NodletRecord r = NodletRecord::fromJson(element);
    if (r.pendingOrder) r.pendingOrder = PaidOrder::load(element.at("pendingOrder"));
    return r;
}
constexpr const char* listKey = "nodlets";
constexpr const char* unreadableKey = "nodlets.unreadable";

std::optional<nlohmann::json> parseArray(std::string_view text) {
    if (!Json::withinDepth(text)) return std::nullopt;
    try {
        auto json = nlohmann::json::parse(text);
        if (json.is_array()) return json;
    } catch (const nlohmann::json::exception&) {
    }
    return std::nullopt;
}

std::optional<nlohmann::json> parseArray(const std::vector<std::uint8_t>& bytes) {
    return parseArray(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The text with every bare word outside strings that is no JSON literal or finite number (NaN, Infinity,
// 1e400, as other writers and hand edits leave them) turned into null, so that one such value costs its
// field and not the whole list.
std::string withUnreadableNumbersAsNull(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t start = i++;
            while (i < text.size() && text[i] != '"')
                i += text[i] == '\\' ? 2 : 1;
            i = std::min(i + 1, text.size());
            out.append(text.substr(start, i - start));
            continue;
        }
        const auto inWord = [](char ch) {
            return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '+' || ch == '.';
        };
        if (!inWord(c)) {
            out += c;
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && inWord(text[i]))
            ++i;
        const std::string word(text.substr(start, i - start));
        char* end = nullptr;
        const double number = std::strtod(word.c_str(), &end);
        const bool plainNumber = end == word.c_str() + word.size() && std::isfinite(number) &&
                                 word.find_first_of("nNiIxX") == std::string::npos;
        out += plainNumber || word == "true" || word == "false" || word == "null" ? word : "null";
    }
    return out;
}

// A record set aside as it was stored, but with a pending order's token moved into the keyring the way
// a live record's is; a token that no readable order id can hold is dropped from the copy.
nlohmann::json withoutPlainToken(nlohmann::json element) {
    if (!element.is_object()) return element;
    const auto order = element.find("pendingOrder");
    if (order == element.end() || !order->is_object() || !order->contains("token")) return element;
    try {
        *order = nlohmann::json(PaidOrder::fromJson(*order).store());
    } catch (const PaidOrder::DecodeError&) {
        order->erase("token");
    }
    return element;
}

// Stored bytes that are no JSON array (cut short, say), with the token of every whole pending order in
// them moved into the keyring: a pending order is a flat object, so the braces around a "token" key
// delimit it even where the list around it can't be read.
std::string withoutPlainTokens(std::string_view text) {
    std::string out(text);
    for (std::size_t at = out.find("\"token\""); at != std::string::npos;
         at = out.find("\"token\"", at + 1)) {
        const std::size_t open = out.find_last_of("{}", at);
        const std::size_t close = out.find_first_of("{}", at);
        if (open == std::string::npos || out[open] != '{' || close == std::string::npos || out[close] != '}')
            continue;
        const std::string_view object(out.data() + open, close + 1 - open);
        if (!Json::withinDepth(object)) continue;
        try {
            const auto json = nlohmann::json::parse(object);
            const std::string stored = PaidOrder::fromJson(json).store().dump();
            out.replace(open, close + 1 - open, stored);
            at = open + stored.size() - 1; // past the order, whose token may have stayed
        } catch (const std::exception&) {  // not an order after all
        }
    }
    return out;
}

// The text of each element of a JSON array, found without parsing: one element nested too deep, or cut
// short where the list ends early, then costs that element only. None when the text is no array.
struct Element {
    std::string_view text;
    bool complete = true;
};
std::optional<std::vector<Element>> arrayElements(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    if (i == text.size() || text[i] != '[') return std::nullopt;
    std::vector<Element> elements;
    std::size_t depth = 1, start = ++i;
    Json::StringTracker strings;
    const auto finish = [&](std::size_t end, bool complete) {
        std::size_t b = start, e = end;
        while (b < e && isSpace(text[b]))
            ++b;
        while (e > b && isSpace(text[e - 1]))
            --e;
        if (b < e) elements.push_back({text.substr(b, e - b), complete});
    };
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (!strings.outside(c)) continue;
        if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            if (--depth == 0) {
                finish(i, true);
                return elements;
            }
        } else if (c == ',' && depth == 1) {
            finish(i, true);
            start = i + 1;
        }
    }
    finish(text.size(), false); // the list ends early
    return elements;
}

// One element's JSON; a number no JSON reader takes reads as null (`repaired` is then set).
std::optional<nlohmann::json> parseElement(std::string_view text, bool& repaired) {
    for (const bool lenient : {false, true}) {
        try {
            auto json = lenient ? nlohmann::json::parse(withUnreadableNumbersAsNull(text))
                                : nlohmann::json::parse(text);
            repaired = repaired || lenient;
            return json;
        } catch (const nlohmann::json::exception&) {
        }
    }
    return std::nullopt;
}

// What a stored list gives: every readable record, and what had to be set aside.
struct Salvage {
    std::vector<NodletRecord> records;
    /// The bytes to keep aside: the whole stored value when it is no JSON array, else an array of the
    /// elements that could not be read (an element that is no JSON as it was stored). None when nothing
    /// was damaged.
    std::optional<std::vector<std::uint8_t>> aside;
    /// Why, for the log.
    std::string reason;
    /// A value had to be read leniently (its field now reads as absent): the list is written back.
    bool repaired = false;
};

Salvage salvage(const std::vector<std::uint8_t>& bytes) {
    Salvage result;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto elements = arrayElements(text);
    if (!elements) {
        const std::string kept = withoutPlainTokens(text);
        result.aside = std::vector<std::uint8_t>(kept.begin(), kept.end());
        result.reason = "the stored list is no JSON array";
        return result;
    }
    std::vector<std::string> rejected;
    const auto reject = [&](std::string kept, const std::string& why) {
        rejected.push_back(std::move(kept));
        if (!result.reason.empty()) result.reason += "; ";
        result.reason += why;
    };
    for (const Element& e : *elements) {
        if (!e.complete) {
            reject(withoutPlainTokens(e.text), "the list ends in the middle of a record");
            continue;
        }
        if (!Json::withinDepth(e.text)) {
            reject(std::string(e.text),
                   "a record nests deeper than " + std::to_string(Json::maxDepth) + " levels");
            continue;
        }
        const auto element = parseElement(e.text, result.repaired);
        if (!element) {
            reject(withoutPlainTokens(e.text), "a record is no JSON");
            continue;
        }
        try {
            result.records.push_back(recordFrom(*element));
        } catch (const std::exception& error) {
            reject(withoutPlainToken(*element).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                   error.what());
        }
    }
    if (!rejected.empty()) {
        std::string kept = "[";
        for (std::size_t i = 0; i < rejected.size(); ++i)
            kept += (i ? "," : "") + rejected[i];
        kept += "]";
        result.aside = std::vector<std::uint8_t>(kept.begin(), kept.end());
    }
    return result;
}

// Each copy under a key of its own, so that a second damaged list never replaces the first one kept.
void keepAside(Defaults& prefs, const std::vector<std::uint8_t>& bytes, const std::string& reason) {
    std::string key = unreadableKey;
    for (int n = 2; prefs.contains(key); ++n)
        key = std::string(unreadableKey) + "-" + std::to_string(n);
    if (prefs.setData(key, bytes))
        Log::error("A stored figure record could not be read (" + reason + "); kept it under \"" + key +
                   "\" in " + prefs.path());
    else
        Log::error("A stored figure record could not be read (" + reason + ") nor kept aside");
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
        for (const auto& element : *array)
            records.push_back(recordFrom(element));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return records;
}

std::vector<NodletRecord> all() {
    Defaults prefs = Defaults::standard();
    const auto stored = prefs.data(listKey);
    if (stored) {
        // One damaged record costs that figure only: the others stay, and what can't be read is kept
        // aside so that a bad edit or a truncated file never silently loses a figure's unfinished order.
        Salvage found = salvage(*stored);
        if (found.aside) keepAside(prefs, *found.aside, found.reason);
        if (found.repaired)
            Log::error("A stored figure record holds a number no JSON reader takes (NaN, Infinity or one out "
                       "of range); it reads as unset in " +
                       prefs.path());
        if (!found.records.empty()) {
            if (found.aside || found.repaired) write(found.records);
            return found.records;
        }
    }
    NodletRecord first;
    first.modelPath = prefs.string("modelPath");
    if (const auto origin = Prefs::windowOrigin()) {
        first.x = origin->x;
        first.y = origin->y;
    }
    first.height = Prefs::windowHeight();
    first.yaw = legacyYaw(prefs);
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
