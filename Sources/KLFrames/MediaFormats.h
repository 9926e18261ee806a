#pragma once

#include "KLCore/Models/DescriptionResult.h"

#include <optional>
#include <string_view>

namespace kl::MediaFormats {

// The demuxers allowed to open a user's file, one per container of the video extension list
// (mov, mp4 and m4v; mkv and webm; avi; mxf), as libav's format_whitelist option and the ffmpeg and
// ffprobe programs' -format_whitelist read it. libav admits a demuxer when any of its comma-separated
// names is listed: "mov" admits "mov,mp4,m4a,3gp,3g2,mj2" and "matroska" admits "matroska,webm".
// Playlists, concat scripts and image sequences open other files, so none of them is listed.
inline constexpr const char* allowedDemuxers = "mov,matroska,avi,mxf";

// Decimal degrees in ISO 6709 form ("+37.7749-122.4194+010.5/"); absent when the text is not one
// or a coordinate is out of range.
std::optional<GPS> parseISO6709(std::string_view text);

} // namespace kl::MediaFormats
