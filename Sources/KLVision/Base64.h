#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kl {

// Standard base64 (RFC 4648 alphabet, "=" padding) on one line.
std::string base64Encoded(std::span<const std::uint8_t> bytes);

} // namespace kl
