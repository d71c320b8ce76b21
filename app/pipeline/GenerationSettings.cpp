/*
 * Builds the generation settings from the environment, the preferences and the keyring, and writes
 * them back. Loading looks up the three keys in a fixed order against the object being filled, so
 * a keyring failure noted by one lookup changes what the next one does. Saving and the check for
 * unknown keys later consult the same list of unread accounts. When the user has no image-service
 * key, one decoded from an installed resource takes its place.
 */
#include "pipeline/GenerationSettings.hpp"

#include "pipeline/Keychain.hpp"
#include "platform/Defaults.hpp"
#include "platform/Files.hpp"
#include "platform/Installation.hpp"
#include "platform/Log.hpp"
#include "platform/SecretStore.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <mutex>

extern char** environ;

namespace nodlet {

namespace {
// These names identify the keyring items and are also the entries of unreadKeys, so lookup, save
// and unread() must use the same spelling.
constexpr const char* accountOpenAI = "openai";
constexpr const char* accountFal = "fal";
constexpr const char* accountMeshy = "meshy";

std::optional<std::string> fromEnvironment(const GenerationSettings::Environment& env, const char* name) {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
}

// The environment wins when it holds the variable, even empty; the keyring is asked only otherwise, and
// not at all once it has failed for an earlier key of the same load.
std::string key(const GenerationSettings::Environment& env, const char* variable, const char* account,
                GenerationSettings& s) {
    if (auto v = fromEnvironment(env, variable)) return *v;
    // A recorded problem doubles as the flag that stops further lookups. If "openai" times out
    // while FAL_KEY is set, "fal" still comes from the environment and isn't marked, whereas
    // "meshy" without a variable is marked unread.
    if (!s.keyringProblem.empty()) {
        s.unreadKeys.emplace_back(account);
        return "";
    }
    try {
        // A missing item yields "" without being marked unread: the key is known to be empty.
        return Keychain::lookup(account).value_or("");
    } catch (const SecretStore::Absent&) {
        return ""; // no keyring at all: nothing is stored in one
    } catch (const SecretStore::NotAnswering& e) {
        Log::info(std::string(e.what()) + " (account " + account + ")");
        s.keyringProblem = GenerationSettings::keyringNotAnswering;
    } catch (const SecretStore::Unavailable& e) {
        Log::info(std::string(e.what()) + " (account " + account + ")");
        s.keyringProblem = GenerationSettings::keyringUnreadable;
    }
    // Reached only after a logged failure; every other outcome has returned by now.
    s.unreadKeys.emplace_back(account);
    return "";
}

// A key is written when it is known: read at load, or typed since. An empty key whose item was never read
// may be the keyring's only copy of a key, so it is left alone rather than deleted.
void saveKey(const GenerationSettings& s, const std::string& value, const char* account) {
    if (value.empty() && s.unread(account)) return;
    Keychain::set(value, account);
}
} // namespace

GenerationSettings::Environment GenerationSettings::processEnvironment() {
    Environment env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        // Splits at the first '=', so "A=b=c" gives A the value "b=c". Entries without '=' are
        // skipped, and the first of two equal names is kept.
        if (eq != std::string::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return env;
}

GenerationSettings GenerationSettings::load() {
    return load(processEnvironment());
}

GenerationSettings GenerationSettings::load(const Environment& env) {
    const Defaults prefs = Defaults::standard();
    GenerationSettings s;
    s.openAIKey = Text::trimWhitespaceAndNewlines(key(env, "OPENAI_API_KEY", accountOpenAI, s));
    if (auto model = prefs.string("openAIModel")) s.openAIModel = *model;
    const auto engine = fromEnvironment(env, "NODLET_MESH_PROVIDER");
    // A variable that is set hides the preference even when its value is not a known engine; the
    // result is then openai, not the stored choice.
    const auto engineText = engine ? engine : prefs.string("meshProvider");
    s.provider = engineText ? MeshProviders::fromRawValue(*engineText).value_or(MeshProvider::openai)
                            : MeshProvider::openai;
    s.falKey = key(env, "FAL_KEY", accountFal, s);
    if (auto model = prefs.string("falModel")) s.falModel = *model;
    s.meshyKey = key(env, "MESHY_API_KEY", accountMeshy, s);
    return s;
}

void GenerationSettings::save() const {
    // Trimming comes before the emptiness test in saveKey, so a key of blanks counts as empty and
    // can't replace an unread item.
    saveKey(*this, Text::trimWhitespaceAndNewlines(openAIKey), accountOpenAI);
    saveKey(*this, falKey, accountFal);
    saveKey(*this, meshyKey, accountMeshy);
    Defaults prefs = Defaults::standard();
    prefs.setString("openAIModel", openAIModel);
    prefs.setString("meshProvider", MeshProviders::rawValue(provider));
    prefs.setString("falModel", falModel);
}

bool GenerationSettings::unread(const std::string& account) const {
    return std::find(unreadKeys.begin(), unreadKeys.end(), account) != unreadKeys.end();
}

bool GenerationSettings::runKeyUnknown() const {
    // The image-service key matters whichever engine is chosen. A key typed since the load settles
    // the question, although its account stays listed as unread.
    if (openAIKey.empty() && unread(accountOpenAI)) return true;
    switch (provider) {
    case MeshProvider::openai:
        return false;
    case MeshProvider::fal:
        return falKey.empty() && unread(accountFal);
    case MeshProvider::meshy:
        return meshyKey.empty() && unread(accountMeshy);
    }
    return false;
}

std::string
GenerationSettings::resolvedOpenAIKey(const std::function<std::optional<std::string>()>& builtIn) const {
    if (!openAIKey.empty()) return openAIKey;
    // An empty function selects the bundled key; a supplied one that returns none is final and
    // gives "".
    const auto key = builtIn ? builtIn() : BundledKey::openAI();
    return key.value_or("");
}

namespace BundledKey {

std::optional<std::string> decode(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 3 || bytes.size() % 2 != 0) return std::nullopt;
    const std::size_t n = bytes.size() / 2;
    std::string key(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        key[i] = char(bytes[i] ^ bytes[n + i]);
    if (!Text::isValidUtf8(key)) return std::nullopt;
    std::string trimmed = Text::trimWhitespaceAndNewlines(key);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<std::string> openAI() {
    // The static's initialiser runs once, even with concurrent first calls, and a result of none
    // is kept too: a resource added later is seen only after a restart.
    static const std::optional<std::string> key = []() -> std::optional<std::string> {
        const auto path = Installation::resource("bk.dat");
        if (!path) return std::nullopt;
        try {
            return decode(Files::read(*path, 1u << 16));
        } catch (const Files::FileError&) {
            return std::nullopt;
        }
    }();
    return key;
}

} // namespace BundledKey
} // namespace nodlet
