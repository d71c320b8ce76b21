/*
 * Works out what the create button says, whether it can be pressed, how far its border has turned,
 * and how a promo entry is read. Nothing here keeps state: apart from borderAngleNow, which reads
 * the system clock, each result depends on the arguments alone.
 */
#include "panels/CreateButton.hpp"

#include "platform/Text.hpp"

#include <chrono>
#include <cmath>

namespace nodlet {

namespace CreateButton {

std::string label(const Input& input) {
    if (input.billingLoading) return "Checking availability…";
    if (input.billingUnavailable) return "Temporarily unavailable";
    if (input.resumeTitle) return *input.resumeTitle;
    if (input.price) return *input.price == "Free" ? "Create for free" : "Create for " + *input.price;
    // With three slots, 1 gives "Create with 1 photo", while 0 and 3 both fall through to the
    // plain label.
    if (input.count > 0 && input.count < input.total)
        return "Create with " + std::to_string(input.count) + (input.count == 1 ? " photo" : " photos");
    return "Create my nodlet";
}

bool enabled(const Input& input) {
    return input.count > 0 && !input.billingLoading && !input.billingUnavailable;
}

double borderAngle(double unixSeconds) {
    constexpr double referenceDate = 978307200.0; // 2001-01-01T00:00:00Z
    // Reduced before it reaches any float API: the raw angle is near 10^11 degrees.
    const double a = std::fmod((unixSeconds - referenceDate) * 90.0, 360.0);
    // fmod keeps the sign of its first argument: one second before the reference gives -90, which
    // becomes 270.
    return a < 0 ? a + 360.0 : a;
}

double borderAngleNow() {
    using namespace std::chrono;
    return borderAngle(duration<double>(system_clock::now().time_since_epoch()).count());
}

} // namespace CreateButton

namespace PromoCode {

std::string discountText(std::int64_t percentOff) {
    if (percentOff >= 100) return "Free nodlet";
    return std::to_string(percentOff) + "% off";
}

std::optional<std::string> submission(const std::string& entry, bool checking) {
    // Tests the entry again, so a submission that bypasses the Apply button is still refused when
    // blank.
    std::string code = Text::trimWhitespaceAndNewlines(entry);
    if (code.empty() || checking) return std::nullopt;
    return code;
}

bool canApply(const std::string& entry, bool checking) {
    return !checking && !Text::trimWhitespace(entry).empty();
}

} // namespace PromoCode

} // namespace nodlet
