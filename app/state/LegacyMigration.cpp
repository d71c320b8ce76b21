/*
 * Moves the old data folder first, then copies figure records, the model path, plain preferences
 * and neck overrides from the old domain, and sets the done flag last. Two gates decide how much
 * happens: the flag stops everything, while a "nodlets" value already in the standard domain stops
 * the copying but not the folder move. Path rewriting works on text alone, so stored paths change
 * whether or not a folder was moved.
 */
#include "state/LegacyMigration.hpp"

#include "platform/Paths.hpp"
#include "state/NodletStore.hpp"

#include <array>
#include <cstdio>
#include <sys/stat.h>

namespace nodlet::LegacyMigration {

namespace {
constexpr const char* doneKey = "migratedFromOldName";

// Uses lstat, so a symbolic link counts as present even when its target is gone; a rename is then
// not tried over such a link.
bool pathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void carryRecords(Defaults& standard, const Defaults& old, const std::string& dataHome) {
    const auto bytes = old.data("nodlits");
    if (!bytes) return;
    // The list is decoded and encoded again instead of copied as bytes, because the paths sit
    // inside the records and encoding places each pending order's token in the keyring. One
    // unreadable record makes decode return none, and then no record is carried.
    auto records = NodletStore::decode(*bytes);
    if (!records) return;
    for (auto& r : *records)
        if (r.modelPath) r.modelPath = rewritePath(*r.modelPath, dataHome);
    if (const auto encoded = NodletStore::encode(*records)) standard.setData("nodlets", *encoded);
}

void carryNeckOverrides(Defaults& standard, const Defaults& old, const std::string& dataHome) {
    const auto overrides = old.dictionary("neckOverrides");
    if (!overrides) return;
    // Two old keys can meet after the rewrite (the same model under the old and the new folder name): the
    // one already under the new name is the newer copy and wins.
    nlohmann::json carried = nlohmann::json::object();
    // The first pass takes the keys that need no rewrite. With 0.1 under the old path of b.glb and
    // 0.2 under its new path, this pass stores 0.2 and the second finds the key taken and drops
    // 0.1.
    for (const auto& [key, value] : overrides->items())
        if (rewritePath(key, dataHome) == key) carried[key] = value;
    for (const auto& [key, value] : overrides->items()) {
        const std::string rewritten = rewritePath(key, dataHome);
        if (rewritten != key && !carried.contains(rewritten)) carried[rewritten] = value;
    }
    // Replaces the whole dictionary in the standard domain; entries already there are not merged
    // in.
    standard.setDictionary("neckOverrides", carried);
}
} // namespace

std::string rewritePath(const std::string& text, const std::string& dataHome) {
    // The closing slash keeps a longer folder name such as "NodlitApp2" from matching.
    const std::string from = dataHome + "/NodlitApp/";
    const std::string to = dataHome + "/NodletApp/";
    std::string out;
    std::size_t start = 0;
    // The search resumes behind the match in the source text, so inserted text is never scanned
    // again.
    for (std::size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size()) {
        out.append(text, start, at - start);
        out += to;
    }
    out.append(text, start, std::string::npos);
    return out;
}

void run(Defaults& standard, const Defaults& old, const std::string& dataHome) {
    if (standard.boolean(doneKey) == true) return;

    const std::string oldFolder = dataHome + "/NodlitApp";
    const std::string newFolder = dataHome + "/NodletApp";
    // Renames only when nothing stands at the new path, so two existing folders are left as they
    // are.
    if (pathExists(oldFolder) && !pathExists(newFolder)) std::rename(oldFolder.c_str(), newFolder.c_str());

    // A domain whose file is missing opens as an empty domain: there is then nothing to copy.
    if (!standard.data("nodlets")) {
        carryRecords(standard, old, dataHome);
        if (const auto path = old.string("modelPath"))
            standard.setString("modelPath", rewritePath(*path, dataHome));
        static constexpr std::array copiedWhenAbsent{"placement",    "lookAtCursor", "windowHeight",
                                                     "windowOrigin", "modelYaw",     "openAIModel",
                                                     "meshProvider", "falModel",     "apiBase"};
        // A key already set in the standard domain keeps its value; others are copied whatever
        // their kind.
        for (const char* key : copiedWhenAbsent) {
            if (standard.contains(key)) continue;
            if (const auto value = old.value(key)) standard.setValue(key, *value);
        }
        carryNeckOverrides(standard, old, dataHome);
    }

    standard.setBoolean(doneKey, true);
}

void run() {
    Defaults standard = Defaults::standard();
    const Defaults old = Defaults::suite("NodlitAppDefaults");
    run(standard, old, Paths::dataHome());
}

} // namespace nodlet::LegacyMigration
