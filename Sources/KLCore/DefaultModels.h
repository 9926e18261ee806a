#pragma once

#include <string_view>

// Default model ids of the settings, the clients and the transcription presets.
namespace kl::DefaultModels {

inline constexpr std::string_view anthropicVision = "claude-sonnet-4-5";
inline constexpr std::string_view whisperOpenAI = "whisper-1";
inline constexpr std::string_view whisper = "whisper-large-v3";

} // namespace kl::DefaultModels
