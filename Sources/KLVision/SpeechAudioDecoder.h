#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>

namespace kl {

// The sample format speech recognition works on: 16 kHz, one channel, signed 16-bit.
inline constexpr int speechSampleRate = 16000;

// Decodes the first audio stream of a local file with libav and hands it to `consume` as 16 kHz
// mono signed 16-bit samples, in order, in pieces of any size. Only the local file is opened (no
// other protocol, whatever the path looks like). Throws PlatformError with libav's text when the
// file cannot be opened, has no audio stream or cannot be decoded, and CancellationError as soon
// as the token is triggered, also while libav waits for the file.
void decodeSpeechAudio(const std::filesystem::path& file, std::stop_token stopToken,
                       const std::function<void(std::span<const std::int16_t>)>& consume);

} // namespace kl
