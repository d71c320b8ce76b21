#pragma once
// The rules of the intake card's create button and promo row that are worth testing apart from drawing:
// the button's label and whether it can be pressed, the turning border's angle, the discount text of an
// accepted code, and what a submitted code becomes.
#include <cstdint>
#include <optional>
#include <string>

namespace nodlet {

namespace CreateButton {

/// What the card feeds the button on every change of the model.
struct Input {
    int count = 0; ///< filled photo slots
    int total = 3; ///< photo slots
    std::optional<std::string> price;
    bool billingLoading = false;
    bool billingUnavailable = false;
    std::optional<std::string> resumeTitle;
};

/// The first rule that applies: checking, unavailable, the resume title, the price ("Create for free"
/// only for exactly "Free"), "Create with N photo(s)" for a partial set, else "Create my nodlet".
std::string label(const Input& input);
/// At least one photo, and neither loading nor unavailable.
bool enabled(const Input& input);
/// Degrees in [0, 360): the border turns 90° a second with the wall clock, counted from
/// 1 January 2001, 00:00 UTC; `unixSeconds` is seconds since 1970.
double borderAngle(double unixSeconds);
/// borderAngle of now.
double borderAngleNow();

} // namespace CreateButton

namespace PromoCode {

/// "Free nodlet" from 100 % on, else "N% off" (zero and negative values alike).
std::string discountText(std::int64_t percentOff);
/// The code to check: the entry trimmed of white space and line ends, or none when that is empty or a
/// check already runs.
std::optional<std::string> submission(const std::string& entry, bool checking);
/// Whether the Apply button is enabled: something but spaces and tabs typed, and no check running.
bool canApply(const std::string& entry, bool checking);

} // namespace PromoCode

} // namespace nodlet
