#pragma once

#include "KLCore/Cancellation.h"

#include <cstddef>
#include <functional>
#include <stop_token>
#include <utility>

namespace kl {

// Called on the thread that listens each time a long build listens for its stop. Tests stop a build
// there.
using StopCheckpoint = std::function<void()>;

// Where a long build over the loaded clips listens for its stop: between its steps, and every so many
// clips, values or words inside them. Any thread of the build may listen; a stop heard throws
// CancellationError, so that nothing half built is ever used.
class StopListener {
public:
    static constexpr std::size_t itemsBetweenChecks = 1 << 12;

    StopListener(std::stop_token stop, const StopCheckpoint& onCheckpoint)
        : stop_(std::move(stop)), onCheckpoint_(onCheckpoint) {}

    void listen() const {
        if (onCheckpoint_) {
            onCheckpoint_();
        }
        if (stop_.stop_requested()) {
            throw CancellationError();
        }
    }
    // Listens at every itemsBetweenChecks-th item of a loop.
    void listenAt(std::size_t item) const {
        if (item % itemsBetweenChecks == 0) {
            listen();
        }
    }

private:
    std::stop_token stop_;
    const StopCheckpoint& onCheckpoint_;
};

} // namespace kl
