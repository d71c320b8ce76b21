#pragma once
// The settings of this installation: the services' addresses and the texts that name them, read from
// share/nodlet/installation.json beside the installed executable (<prefix>/bin/nodlet reads
// <prefix>/share/nodlet/installation.json) or from the file named by the environment variable
// NODLET_INSTALLATION. A missing or unreadable file, and a missing key or one that is not a string, give
// the values shipped with the program (the defaults below). Read afresh on every current(), so a changed
// file is seen by the next request.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace nodlet {

struct Installation {
    /// "NodletAPIBase": the order server's base address; none when absent or empty (paid mode off unless
    /// the environment or the preferences name a server).
    std::optional<std::string> apiBase;
    /// "imageServiceBase": the image service's base address (no trailing path).
    std::string imageServiceBase = "https://api.openai.com";
    /// "falQueueBase": the fal queue's address, https and ending in "/"; model paths are appended to it.
    std::string falQueueBase = "https://queue.fal.run/";
    /// "falDisplayName": the fal service's short name in the settings window and in its failures.
    std::string falDisplayName = "fal";
    /// "meshyBase": the Meshy service's base address.
    std::string meshyBase = "https://api.meshy.ai";
    /// "checkoutHost": the only host a checkout address may name (over https).
    std::string checkoutHost = "checkout.stripe.com";
    /// "supportContact": quoted in the order messages that ask the user to get in touch.
    std::string supportContact = "support@nodlet.app";
    /// "dataPolicyURL": the image service's data-usage policy, written without a scheme.
    std::string dataPolicyURL = "openai.com/policies/api-data-usage-policies";
    /// "orderServerDisplayName": how the paid-mode privacy text names the order server.
    std::string orderServerDisplayName = "Nodlet";

    /// The installation's settings as they are now. Never fails.
    static Installation current();
    /// The settings in `path`; shipped values for a missing file, unreadable file or missing key.
    static Installation fromFile(const std::string& path);
    static Installation fromJson(const nlohmann::json& settings);

    /// The installation's resource folder: <prefix>/share/nodlet when the executable runs from
    /// <prefix>/bin and that folder exists; for a development build run from its build tree, the source
    /// tree's share/nodlet. None when neither exists.
    static std::optional<std::string> resourceDirectory();
    /// The path of the resource file `name` in the resource folder, when it exists.
    static std::optional<std::string> resource(const std::string& name);
};

} // namespace nodlet
