#pragma once

#include <filesystem>
#include <string_view>

namespace kl {

enum class AtomicWriteMode {
    replace,   // an existing file at the target is replaced
    createNew, // an existing file at the target is kept and the write fails with EEXIST
};

// Writes `bytes` to `target` so that readers see either the old file or the whole new one, never a
// part: the bytes go to a temporary file in the same folder, created with `mode` (less the umask),
// are flushed to disk, and the temporary file is then renamed (or, for createNew, linked) into
// place. On failure the temporary file is removed, the target is untouched and a PlatformError
// names the target and the system's reason.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0644,
                         AtomicWriteMode writeMode = AtomicWriteMode::replace);

} // namespace kl
