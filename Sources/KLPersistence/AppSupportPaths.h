#pragma once

#include <filesystem>
#include <string_view>

// The per-user folder "kinolog" that holds the settings, the saved queue, the window state, the API
// keys and the embedding caches, and the names of the files in it.
//
// Every function takes the per-user base folder; by default it is `userBaseDirectory()`. Nothing is
// cached: the folder is worked out afresh on every call.
namespace kl::AppSupportPaths {

inline constexpr std::string_view bundleId = "com.kinolog.app";

// $XDG_DATA_HOME when it holds an absolute path, otherwise $HOME/.local/share (the home folder of
// the user's account entry when HOME is not an absolute path).
std::filesystem::path userBaseDirectory();

// `base`/kinolog. Creates it (with missing parents) when nothing exists there, then moves what it can
// from the legacy folder `base`/Kinolog into it: an entry whose name already exists in the new folder
// stays where it is, and the legacy folder is removed once it is empty. When both names denote the
// same folder nothing is moved. Every failure is swallowed; the path is returned regardless.
std::filesystem::path appSupportDirectory(const std::filesystem::path& base = userBaseDirectory());

// `appSupportDirectory(base)` plus the file or folder name; each runs the whole of
// appSupportDirectory first. semanticIndexDirectory, pendingIntakeDirectory and writingRecordsDirectory do not
// create the subfolder.
std::filesystem::path settingsURL(const std::filesystem::path& base = userBaseDirectory());
std::filesystem::path queueURL(const std::filesystem::path& base = userBaseDirectory());
std::filesystem::path uiStateURL(const std::filesystem::path& base = userBaseDirectory());
std::filesystem::path secretsURL(const std::filesystem::path& base = userBaseDirectory());
std::filesystem::path semanticIndexDirectory(const std::filesystem::path& base = userBaseDirectory());
// The files handed over by later launches whose jobs are not yet in the saved queue.
std::filesystem::path pendingIntakeDirectory(const std::filesystem::path& base = userBaseDirectory());
// What each running job notes of the sidecars it is about to write.
std::filesystem::path writingRecordsDirectory(const std::filesystem::path& base = userBaseDirectory());

} // namespace kl::AppSupportPaths
