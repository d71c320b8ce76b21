#pragma once
// The generation settings: the image-service key and model, the 3D engine, and the 3D services' keys and
// model. Assembled afresh on every load() from the environment, the standard preferences and the system
// keyring; nothing caches it, so a key saved in the settings window is used by the next generation.
#include "pipeline/MeshProvider.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nodlet {

struct GenerationSettings {
    /// Environment variables by name; a variable that is set but empty is present.
    using Environment = std::map<std::string, std::string>;

    /// The user's own image-service key, trimmed (keyring account "openai", or OPENAI_API_KEY).
    std::string openAIKey;
    /// Image model id sent to the image service (preference "openAIModel").
    std::string openAIModel = "gpt-image-2";
    /// The 3D engine (preference "meshProvider", or NODLET_MESH_PROVIDER).
    MeshProvider provider = MeshProvider::openai;
    /// Key of the fal service, untrimmed (account "fal", or FAL_KEY).
    std::string falKey;
    /// fal model path appended to the fal queue address (preference "falModel").
    std::string falModel = "fal-ai/trellis";
    /// Key of the Meshy service, untrimmed (account "meshy", or MESHY_API_KEY).
    std::string meshyKey;

    /// The keyring accounts ("openai", "fal", "meshy") whose item the keyring didn't tell when the settings
    /// were loaded: their key fields are empty, but what is stored is unknown (it may well be a key).
    std::vector<std::string> unreadKeys;
    /// Why the keyring didn't tell, for the user ("The system keyring isn't answering."); empty when
    /// every key it was asked for was read.
    std::string keyringProblem;

    /// From the process environment (read once), the preferences and the keyring. Never fails. Once the
    /// keyring fails or doesn't answer, the keys after it are not asked (one time-out per load, not one
    /// per key) and are marked unread.
    static GenerationSettings load();
    static GenerationSettings load(const Environment& environment);

    /// Writes all six fields: the keys to the keyring (an empty key deletes its item; openAIKey trimmed),
    /// the model ids and the engine to the preferences. An unread key that is still empty is left as the
    /// keyring holds it: what could not be read is never deleted. Never fails; a keyring failure is
    /// logged.
    void save() const;

    /// Whether the key of this account was left unread at load.
    bool unread(const std::string& account) const;
    /// Whether a run with these settings would use a key the keyring didn't tell: the image-service key,
    /// or the key of the chosen 3D engine.
    bool runKeyUnknown() const;

    /// The user's text for a keyring that doesn't answer in time, and for one that fails otherwise.
    static constexpr const char* keyringNotAnswering = "The system keyring isn’t answering.";
    static constexpr const char* keyringUnreadable = "The system keyring couldn’t be read.";

    /// The key a run sends to the image service: openAIKey when not empty, else the installation's
    /// built-in key, else "". `builtIn` is asked only when openAIKey is empty.
    std::string resolvedOpenAIKey(const std::function<std::optional<std::string>()>& builtIn = {}) const;

    /// The process environment as a map.
    static Environment processEnvironment();
};

/// The optional built-in image-service key the installation ships as the resource "bk.dat". It exists
/// only at run time; it is never logged, shown or written anywhere.
namespace BundledKey {

/// Decoded once per process, on first use; none when the installation has no usable resource.
std::optional<std::string> openAI();
/// The key in the resource's bytes: with n half the length, byte i of the key is byte i XOR byte n + i;
/// none for fewer than 3 bytes, an odd length, a result that is not UTF-8 or is blank once trimmed.
std::optional<std::string> decode(const std::vector<std::uint8_t>& bytes);

} // namespace BundledKey

} // namespace nodlet
