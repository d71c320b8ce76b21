#pragma once
// Carries the data of the product's earlier name over once: the data folder <data home>/NodlitApp
// becomes <data home>/NodletApp, and the figure records and preferences of the domain
// "NodlitAppDefaults" are copied into the standard domain with every stored path rewritten into the new
// folder. The flag "migratedFromOldName" makes later runs do nothing. Runs first in every process,
// before the command line is looked at; nothing is reported.
#include "platform/Defaults.hpp"

#include <string>

namespace nodlet::LegacyMigration {

/// Over the standard domain, the earlier name's domain and the data home of the environment.
void run();
/// The same over explicit domains and data home.
void run(Defaults& standard, const Defaults& old, const std::string& dataHome);

/// `text` with every occurrence of "<data home>/NodlitApp/" replaced by "<data home>/NodletApp/".
std::string rewritePath(const std::string& text, const std::string& dataHome);

} // namespace nodlet::LegacyMigration
