#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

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

// Throws when the item at `file` (symbolic links followed) exists and is not a regular file, looking
// at it without opening it: opening a named pipe that no one writes to waits for good, and opening a
// device can act on it. The PlatformError reads "<name>: Is a directory" for a folder and
// "<name>: Not a regular file" for anything else (a FIFO, a device, a socket); `name` is how the
// text names the file. An item that cannot be examined (a missing file) is left to the open that
// follows, which reports it.
void rejectNonRegularFile(const std::filesystem::path& file, std::string_view name);

// The regular file at `file` opened for reading, refused as rejectNonRegularFile does, naming the
// file by its whole path; a failed open throws PlatformError with the system's reason. The open never
// waits, and the open descriptor is checked again, so what is read is a regular file even when the
// name was swapped meanwhile.
class RegularFile {
public:
    explicit RegularFile(const std::filesystem::path& file);

    int descriptor() const { return handle_.descriptor(); }
    // The size the file had when it was opened.
    std::int64_t size() const { return size_; }
    // Reads up to `size` bytes; 0 at the end of the file.
    std::size_t read(void* buffer, std::size_t size) { return handle_.read(buffer, size); }

private:
    ReadHandle handle_;
    std::int64_t size_ = 0;
};

// The regular file at `url` opened for reading at most `max` bytes, with the checks of readBounded:
// the constructor fails as readBounded does before anything is read, and read() fails with
// KLError::fileTooLarge once the file turns out to hold more than `max` bytes.
class BoundedReader {
public:
    BoundedReader(const std::filesystem::path& url, std::int64_t max);

    // The size the file had when it was opened.
    std::int64_t size() const { return file_.size(); }
    // Reads up to `size` bytes; 0 at the end of the file.
    std::size_t read(void* buffer, std::size_t size);
    // The bytes read so far.
    std::uint64_t bytesRead() const { return filled_; }

private:
    std::filesystem::path url_;
    RegularFile file_;
    std::int64_t max_;
    std::uint64_t filled_ = 0;
};

} // namespace kl::SafeFile
