#pragma once

#include "KLCore/RawEnum.h"

#include <string_view>

namespace kl {

// The main window's content: the queue of videos being described, or the library of described
// folders. `UIState::contentMode` stores the raw value.
enum class AppMode { queue, library };

template <>
struct RawEnumTraits<AppMode> {
    static constexpr std::array cases = {
        std::pair{AppMode::queue, std::string_view("Queue")},
        std::pair{AppMode::library, std::string_view("Library")},
    };
};

} // namespace kl
