#pragma once

#include "KLPersistence/CrashRecords.h"

#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace kl {

// One call run on a thread of its own while its owner goes on; get() waits for it and returns its
// result or throws its error. When no thread can be had the call runs in get() instead. The call
// must end on its own or through a stop token that its owner triggers before it goes: destroying
// this joins the thread.
template <class T>
class BackgroundCall {
public:
    explicit BackgroundCall(std::function<T()> call) : call_(std::move(call)) {
        try {
            thread_ = std::jthread([this] {
                // A library that runs out of stack here is still recorded as crashing the program.
                const AlternateSignalStack signalStack;
                run();
            });
        } catch (const std::system_error&) {
            // Out of threads: get() makes the call.
        }
    }

    BackgroundCall(const BackgroundCall&) = delete;
    BackgroundCall& operator=(const BackgroundCall&) = delete;

    // Once only.
    T get() {
        if (thread_.joinable()) {
            thread_.join();
        } else {
            run();
        }
        if (error_) {
            std::rethrow_exception(error_);
        }
        return std::move(*result_);
    }

private:
    void run() {
        try {
            result_.emplace(call_());
        } catch (...) {
            error_ = std::current_exception();
        }
    }

    std::function<T()> call_;
    std::optional<T> result_;
    std::exception_ptr error_;
    std::jthread thread_; // last: started once everything above exists
};

} // namespace kl
