#pragma once

#include <exception>

namespace kl {

// Thrown by a blocking operation whose stop token was triggered. It carries no message of its own:
// a cancelled job shows its cancelled state, not an error.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "The operation was cancelled."; }
};

} // namespace kl
