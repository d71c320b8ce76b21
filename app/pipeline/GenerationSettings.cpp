/*
 * Gathers the generation settings from the environment, the keyring and the preferences, and
 * writes them back to the last two. For the three service keys and the engine, a variable that is
 * set hides the stored value; the model ids come from preferences alone. The built-in key stays
 * out of the loaded fields and enters only through resolvedOpenAIKey, so save does not store it.
 */
#include "pipeline/GenerationSettings.hpp"

#include "pipeline/Keychain.hpp"
#include "platform/Defaults.hpp"
#include "platform/Files.hpp"
#include "platform/Installation.hpp"
#include "platform/Text.hpp"

#include <mutex>

extern char** environ;

namespace nodlet {

namespace {
constexpr const char* accountOpenAI = "openai";
constexpr const char* accountFal = "fal";
constexpr const char* accountMeshy = "meshy";

std::optional<std::string> fromEnvironment(const GenerationSettings::Environment& env, const char* name) {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
}

// The environment wins when it holds the variable, even empty; the keyring is asked only otherwise.
std::string key(const GenerationSettings::Environment& env, const char* variable, const char* account) {
    // With FAL_KEY set to nothing this returns "" and the keyring is not asked, so a stored key
    // can be switched off for one run.
    if (auto v = fromEnvironment(env, variable)) return *v;
    return Keychain::get(account).value_or("");
}
} // namespace

GenerationSettings::Environment GenerationSettings::processEnvironment() {
    Environment env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        // Splits at the first '=', so "A=b=c" gives A the value "b=c". An entry without '=' is
        // skipped, and emplace keeps the first of two entries with the same name.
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
    s.openAIKey = Text::trimWhitespaceAndNewlines(key(env, "OPENAI_API_KEY", accountOpenAI));
    if (auto model = prefs.string("openAIModel")) s.openAIModel = *model;
    const auto engine = fromEnvironment(env, "NODLET_MESH_PROVIDER");
    const auto engineText = engine ? engine : prefs.string("meshProvider");
    // An unknown engine name gives openai. When it came from the environment, the preference is
    // not tried as a second choice.
    s.provider = engineText ? MeshProviders::fromRawValue(*engineText).value_or(MeshProvider::openai)
                            : MeshProvider::openai;
    s.falKey = key(env, "FAL_KEY", accountFal);
    if (auto model = prefs.string("falModel")) s.falModel = *model;
    s.meshyKey = key(env, "MESHY_API_KEY", accountMeshy);
    return s;
}

// Stores the fields as they stand, so a key that load took from the environment ends up in the
// keyring.
void GenerationSettings::save() const {
    Keychain::set(Text::trimWhitespaceAndNewlines(openAIKey), accountOpenAI);
    Keychain::set(falKey, accountFal);
    Keychain::set(meshyKey, accountMeshy);
    Defaults prefs = Defaults::standard();
    prefs.setString("openAIModel", openAIModel);
    prefs.setString("meshProvider", MeshProviders::rawValue(provider));
    prefs.setString("falModel", falModel);
}

std::string
GenerationSettings::resolvedOpenAIKey(const std::function<std::optional<std::string>()>& builtIn) const {
    if (!openAIKey.empty()) return openAIKey;
    const auto key = builtIn ? builtIn() : BundledKey::openAI();
    return key.value_or("");
}

namespace BundledKey {

std::optional<std::string> decode(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 3 || bytes.size() % 2 != 0) return std::nullopt;
    const std::size_t n = bytes.size() / 2;
    std::string key(n, '\0');
    // The second half is the mask for the first: bytes 12 34 53 76 (hex) give n = 2, then 12^53 =
    // 41 and 34^76 = 42, which is "AB".
    for (std::size_t i = 0; i < n; ++i)
        key[i] = char(bytes[i] ^ bytes[n + i]);
    if (!Text::isValidUtf8(key)) return std::nullopt;
    std::string trimmed = Text::trimWhitespaceAndNewlines(key);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<std::string> openAI() {
    // The static is initialised once, even with several threads calling. A missing or unreadable
    // resource is remembered as none too, so a file added later is noticed only after a restart.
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
