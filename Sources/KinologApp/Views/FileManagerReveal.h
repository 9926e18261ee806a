#pragma once

#include <filesystem>
#include <functional>

namespace kl {

// Shows a file in the user's file manager. The views take one as a parameter so that tests can
// watch the requests instead of opening windows.
using FileRevealer = std::function<void(const std::filesystem::path& file)>;

// Asks the desktop's file manager to show the file selected (org.freedesktop.FileManager1.ShowItems
// on the session bus); when that cannot be asked or fails, opens the file's folder with the
// desktop's default handler. Returns at once; whether the file exists is not checked.
void showInFileManager(const std::filesystem::path& file);

} // namespace kl
