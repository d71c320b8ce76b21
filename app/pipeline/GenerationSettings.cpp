#include "pipeline/GenerationSettings.hpp"

#include "pipeline/Keychain.hpp"
#include "platform/Defaults.hpp"
#include "platform/Files.hpp"
#include "platform/Installation.hpp"

#include <mutex>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

extern char** environ;

namespace nodlet {

namespace {
constexpr const char* accountOpenAI = "openai";
constexpr const char* accountFal = "fal";
constexpr const char* accountMeshy = "meshy";

bool isTrimmed(UChar32 c) {
    if (c >= 0x09 && c <= 0x0D) return true;
    if (c == 0x85 || c == 0x2028 || c == 0x2029) return true;
    return u_charType(c) == U_SPACE_SEPARATOR;
}

std::optional<std::string> fromEnvironment(const GenerationSettings::Environment& env, const char* name) {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
}

// The environment wins when it holds the variable, even empty; the keyring is asked only otherwise.
std::string key(const GenerationSettings::Environment& env, const char* variable, const char* account) {
    if (auto v = fromEnvironment(env, variable)) return *v;
    return Keychain::get(account).value_or("");
}
} // namespace

std::string trimmedKey(const std::string& text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = std::int32_t(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (c < 0 || !isTrimmed(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(s, begin, previous, c);
        if (c < 0 || !isTrimmed(c)) break;
        end = previous;
    }
    return text.substr(std::size_t(begin), std::size_t(end - begin));
}

GenerationSettings::Environment GenerationSettings::processEnvironment() {
    Environment env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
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
    s.openAIKey = trimmedKey(key(env, "OPENAI_API_KEY", accountOpenAI));
    if (auto model = prefs.string("openAIModel")) s.openAIModel = *model;
    const auto engine = fromEnvironment(env, "NODLET_MESH_PROVIDER");
    const auto engineText = engine ? engine : prefs.string("meshProvider");
    s.provider = engineText ? MeshProviders::fromRawValue(*engineText).value_or(MeshProvider::openai)
                            : MeshProvider::openai;
    s.falKey = key(env, "FAL_KEY", accountFal);
    if (auto model = prefs.string("falModel")) s.falModel = *model;
    s.meshyKey = key(env, "MESHY_API_KEY", accountMeshy);
    return s;
}

void GenerationSettings::save() const {
    Keychain::set(trimmedKey(openAIKey), accountOpenAI);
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
    for (std::size_t i = 0; i < n; ++i)
        key[i] = char(bytes[i] ^ bytes[n + i]);
    // Validate as UTF-8 with ICU's decoder: any ill-formed sequence makes the resource unusable.
    const auto* s = reinterpret_cast<const std::uint8_t*>(key.data());
    for (std::int32_t i = 0; i < std::int32_t(n);) {
        UChar32 c;
        U8_NEXT(s, i, std::int32_t(n), c);
        if (c < 0) return std::nullopt;
    }
    std::string trimmed = trimmedKey(key);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<std::string> openAI() {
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
