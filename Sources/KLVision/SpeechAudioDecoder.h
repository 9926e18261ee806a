#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>

namespace kl {

// The sample format speech recognition works on: 16 kHz, one channel, signed 16-bit.
inline constexpr int speechSampleRate = 16000;

// Decodes the first audio stream of a local MPEG-4 audio file (the M4A that audio extraction
// writes) or WAV file with libav and hands it to `consume` as 16 kHz mono signed 16-bit samples, in
// order, in pieces of any size. Only the local file is opened (no other protocol, whatever the path
// looks like), and only with the MPEG-4 or the WAV demuxer. Throws PlatformError with libav's text when the file
// cannot be opened, is in another container, has no audio stream or cannot be decoded, and
// CancellationError as soon as the token is triggered, also while libav waits for the file.
void decodeSpeechAudio(const std::filesystem::path& file, std::stop_token stopToken,
                       const std::function<void(std::span<const std::int16_t>)>& consume);

} // namespace kl
