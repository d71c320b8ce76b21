#pragma once
// A 128-bit universally unique identifier: random ones are version 4 from the kernel's random source.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nodlet {

class Uuid {
  public:
    /// The nil identifier (all zero); records always get a random one.
    Uuid() = default;
    explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    /// A new random (version 4) identifier from the system random source (Text::newUuid).
    static Uuid random();
    /// The 36-character 8-4-4-4-12 form with hexadecimal digits of either letter case; none for anything
    /// else.
    static std::optional<Uuid> parse(std::string_view text);

    /// 8-4-4-4-12 with upper-case hexadecimal digits.
    std::string string() const;
    /// The 32 upper-case hexadecimal digits without dashes.
    std::string hex() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    bool operator==(const Uuid&) const = default;

  private:
    std::array<std::uint8_t, 16> bytes_{};
};

} // namespace nodlet
