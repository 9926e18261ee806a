#pragma once

#include "KLVision/VisionProvider.h"

#include <string>
#include <string_view>

namespace kl {

// The vision client that needs no service: it answers at once with a fixed, well-formed answer
// holding one shot per frame, so the whole pipeline runs without a model.
class MockProvider final : public VisionProvider {
public:
    static constexpr std::string_view mockProviderId = "mock";
    static constexpr std::string_view mockModelId = "mock-v1";

    MockProvider() = default;

    std::string providerId() const override { return std::string(mockProviderId); }
    std::string modelId() const override { return std::string(mockModelId); }

    // Reads only the number of frames, their timecodes and the source's file name.
    VisionResponse describe(const VisionRequest& request, std::stop_token stopToken) const override;
};

} // namespace kl
