#pragma once
// The stored state of one figure on the desktop.
#include "pipeline/PaidOrder.hpp"
#include "platform/Error.hpp"
#include "platform/Uuid.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace nodlet {

struct NodletRecord {
    /// A JSON form that is no record: a required key missing, or a value of the wrong type.
    class DecodeError : public Error {
      public:
        using Error::Error;
    };

    /// The figure's identity; records are matched by it.
    Uuid id = Uuid::random();
    /// The figure's model file or relief folder; absent for the blank figure.
    std::optional<std::string> modelPath;
    /// Saved window origin (bottom-left corner, y up) in global screen points; absent until placed.
    std::optional<double> x;
    std::optional<double> y;
    /// Window height in points.
    double height = 360;
    /// The model's turn about its vertical axis, radians.
    float yaw = 0;
    /// The figure's unfinished paid order.
    std::optional<PaidOrder> pendingOrder;

    /// Field by field; a not-a-number field makes two records unequal.
    bool operator==(const NodletRecord&) const = default;

    /// The JSON object: "id" (upper case), "height" and "yaw" always; "modelPath", "x", "y" and
    /// "pendingOrder" only when present. The pending order is in its plain JSON form without the token;
    /// NodletStore stores it with its token placed (PaidOrder::store()).
    nlohmann::ordered_json toJson() const;
    /// Requires "id" (a UUID of either letter case), "height" and "yaw" (numbers; yaw within the 32-bit
    /// float range); the optional keys may be missing or null; unknown keys are ignored. The pending
    /// order's token is the one its JSON carries (else ""). Throws DecodeError.
    static NodletRecord fromJson(const nlohmann::json& json);

    /// True when x, y, height and yaw are all finite, so the record can be encoded.
    bool isEncodable() const;
};

} // namespace nodlet
