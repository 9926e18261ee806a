#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

// Reading whole files into memory with an upper bound on their size.
namespace kl::SafeFile {

// The limit for one description sidecar (16 MiB).
inline constexpr std::int64_t maxMetadataBytes = 16'777'216;
// The limit for the semantic-index cache file (256 MiB).
inline constexpr std::int64_t maxAggregateBytes = 268'435'456;

// Returns the whole content of the regular file at `url` (symbolic links followed). Throws
// KLError::fileTooLarge with the URL and the size when the file holds more than `max` bytes (a
// size equal to `max` passes); the size is checked on the open file before anything is read, and
// never more than `max` + 1 bytes are read, also when the file grows meanwhile. Anything that is
// not a regular file (a folder, a FIFO, a device) fails at once with a PlatformError, as do the
// system's open and read errors (missing file, no permission).
std::string readBounded(const std::filesystem::path& url, std::int64_t max);

// A file opened read-only (with `extraFlags` added to O_RDONLY | O_CLOEXEC), closed once when the
// handle goes; a failure to close is ignored. Open and read failures throw PlatformError naming the
// file and the system's reason.
class ReadHandle {
public:
    explicit ReadHandle(const std::filesystem::path& file, int extraFlags = 0);
    ReadHandle(const ReadHandle&) = delete;
    ReadHandle& operator=(const ReadHandle&) = delete;
    ~ReadHandle();

    int descriptor() const { return fd_; }

    // Reads up to `size` bytes; 0 at the end of the file. Interrupted reads are retried.
    std::size_t read(void* buffer, std::size_t size);

private:
    std::filesystem::path file_;
    int fd_;
};

// The regular file at `url` opened for reading at most `max` bytes, with the checks of readBounded:
// the constructor fails as readBounded does before anything is read, and read() fails with
// KLError::fileTooLarge once the file turns out to hold more than `max` bytes.
class BoundedReader {
public:
    BoundedReader(const std::filesystem::path& url, std::int64_t max);

    // The size the file had when it was opened.
    std::int64_t size() const { return size_; }
    // Reads up to `size` bytes; 0 at the end of the file.
    std::size_t read(void* buffer, std::size_t size);

private:
    std::filesystem::path url_;
    ReadHandle file_;
    std::int64_t max_;
    std::int64_t size_ = 0;
    std::uint64_t filled_ = 0;
};

} // namespace kl::SafeFile
