/*
 * Reads regular files with a limit on their size. ReadHandle owns the descriptor, RegularFile
 * checks what was opened, BoundedReader counts the bytes read against the limit, and readBounded
 * collects them into one string. The size is checked on opening and again during reading, because
 * a file can grow in between. Failures are thrown as exceptions.
 */
#include "KLCore/SafeFile.h"

#include "KLCore/Errors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>

namespace kl::SafeFile {
namespace {

constexpr std::size_t initialBuffer = 64 * 1024;

// One byte beyond the limit is enough to see that the file grew past it.
std::uint64_t readCap(std::int64_t max) {
    // A limit of 100 gives 101. The largest limit gets no extra byte, so the count still fits a
    // signed 64-bit size. The limit must not be negative.
    return static_cast<std::uint64_t>(max) + (max < std::numeric_limits<std::int64_t>::max() ? 1 : 0);
}

void throwUnlessRegular(const struct stat& info, std::string_view name) {
    if (S_ISDIR(info.st_mode)) {
        throw PlatformError::fromErrno(EISDIR, name);
    }
    if (!S_ISREG(info.st_mode)) {
        throw PlatformError(std::string(name) + ": Not a regular file");
    }
}

// Returns its argument so that the check can run in a constructor's initialiser, before the file
// is opened.
const std::filesystem::path& checkedRegularFile(const std::filesystem::path& file) {
    rejectNonRegularFile(file, file.string());
    return file;
}

} // namespace

ReadHandle::ReadHandle(const std::filesystem::path& file, int extraFlags)
    : file_(file), fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC | extraFlags)) {
    if (fd_ < 0) {
        throw PlatformError::fromErrno(errno, file_.string());
    }
}

ReadHandle::~ReadHandle() { ::close(fd_); }

std::size_t ReadHandle::read(void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t count = ::read(fd_, buffer, size);
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        // A signal can interrupt a read before any data arrives; the call is then simply repeated.
        // A return of 0 means the end of the file.
        if (errno != EINTR) {
            throw PlatformError::fromErrno(errno, file_.string());
        }
    }
}

void rejectNonRegularFile(const std::filesystem::path& file, std::string_view name) {
    struct stat info {};
    // A failed stat is passed over here; for a missing file, the open that follows in RegularFile
    // reports the error.
    if (::stat(file.c_str(), &info) == 0) {
        throwUnlessRegular(info, name);
    }
}

RegularFile::RegularFile(const std::filesystem::path& file)
    // O_NONBLOCK keeps the open of a FIFO put in the file's place since the check from waiting; it
    // means nothing for the regular files that are read.
    : handle_(checkedRegularFile(file), O_NOCTTY | O_NONBLOCK) {
    struct stat info {};
    // Asks the descriptor and not the path, so type and size belong to the file actually opened,
    // even if the path was replaced after the first check.
    if (::fstat(handle_.descriptor(), &info) != 0) {
        throw PlatformError::fromErrno(errno, file.string());
    }
    throwUnlessRegular(info, file.string());
    size_ = info.st_size;
}

BoundedReader::BoundedReader(const std::filesystem::path& url, std::int64_t max) : url_(url), file_(url), max_(max) {
    if (file_.size() > max) {
        throw KLError::fileTooLarge(url, file_.size());
    }
}

std::size_t BoundedReader::read(void* buffer, std::size_t size) {
    // filled_ cannot exceed the cap, since each read is cut to the room left, so this subtraction
    // does not wrap.
    const std::uint64_t room = readCap(max_) - filled_;
    const std::size_t count = file_.read(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(size, room)));
    filled_ += count;
    if (filled_ > static_cast<std::uint64_t>(max_)) {
        std::int64_t grownSize = static_cast<std::int64_t>(filled_);
        struct stat info {};
        if (::fstat(file_.descriptor(), &info) == 0) {
            // Reading stops one byte past the limit, so the file's present size tells more; the
            // larger value also covers a file that has shrunk again.
            grownSize = std::max<std::int64_t>(grownSize, info.st_size);
        }
        throw KLError::fileTooLarge(url_, grownSize);
    }
    return count;
}

std::string readBounded(const std::filesystem::path& url, std::int64_t max) {
    BoundedReader file(url, max);
    const std::uint64_t cap = readCap(max);
    std::string bytes;
    // The spare byte lets the end be seen without growing the buffer: a 10-byte file gets 11
    // bytes, the first read fills 10 and the next returns 0.
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(file.size()) + 1, cap)));
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (bytes.size() >= cap) {
                break;
            }
            // Reached when the file holds more than its reported size: an 11-byte buffer grows to
            // 64 KiB, then doubles up to the cap.
            const std::uint64_t grown = std::max<std::uint64_t>(2 * bytes.size(), initialBuffer);
            bytes.resize(static_cast<std::size_t>(std::min(grown, cap)));
        }
        const std::size_t count = file.read(bytes.data() + filled, bytes.size() - filled);
        if (count == 0) {
            break;
        }
        filled += count;
    }
    bytes.resize(filled);
    return bytes;
}

} // namespace kl::SafeFile
