#pragma once

#include <optional>
#include <string>
#include <string_view>

// Numbers as text, independent of the process locale.
namespace kl::number {

// The shortest decimal text that reads back to the same double, always with a fractional part
// ("12.5", "3.0", "1e+21"); "nan", "inf" and "-inf" for values that are not finite.
std::string shortestText(double value);

// Fixed notation with `decimals` digits after the point, like printf's "%.Nf" in the C locale.
std::string fixedText(double value, int decimals);

// Reads a whole text as a decimal floating-point number ("1.5", "-2", "3e4"); absent when the text
// holds anything else, leading or trailing blanks included.
std::optional<double> parseDouble(std::string_view text);

} // namespace kl::number
