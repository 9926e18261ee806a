#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kl {

// A 128-bit universally unique identifier; new ones are random (version 4).
class Uuid {
public:
    Uuid() = default; // the nil UUID
    static Uuid random();

    // Accepts the 36-character form with hyphens, in either letter case.
    static std::optional<Uuid> parse(std::string_view text);

    // Upper-case 36-character form, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
    std::string string() const;

    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

} // namespace kl
