#pragma once

#include <cstdint>
#include <string>

// The texts of the Quick Look window under its picture.
namespace kl::QuickLookText {

// "m:ss", or "h:mm:ss" from one hour on, rounded to whole seconds; "—" when unknown (not a finite
// number, or not above zero).
std::string durationText(double seconds);

// "<n> bytes" below 1000 bytes, else one decimal with "kB", "MB" or "GB" (powers of 1000).
std::string fileSizeText(std::int64_t bytes);

} // namespace kl::QuickLookText
