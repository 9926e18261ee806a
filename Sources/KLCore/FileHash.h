#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

// SHA-256 of files of any length, in constant memory.
namespace kl::FileHash {

// Streams the file through SHA-256 in chunks of `chunkSize` bytes (callers use 1 MiB) and returns
// the digest as 64 lower-case hexadecimal digits. Holds at most one chunk in memory. Only a regular
// file is opened, and without waiting: anything else (a named pipe, a device, a folder) fails at once
// as SafeFile::RegularFile does. Throws PlatformError, naming the file and the system's reason, when
// the file cannot be opened or a read fails; std::invalid_argument for a chunk size of 0. The token
// is checked before every chunk: once it is triggered the hashing ends with CancellationError.
std::string sha256Hex(const std::filesystem::path& of, std::size_t chunkSize, std::stop_token stop = {});

// Fills the buffer with up to `size` bytes and returns their count; 0 at the end of the stream.
using ReadChunk = std::function<std::size_t(unsigned char* buffer, std::size_t size)>;

// The digest of the bytes `read` delivers, asked for in chunks of `chunkSize`, as sha256Hex gives it
// for a file, with the same token checks; its errors pass through. `name` is what an error of the
// digest itself names.
std::string sha256HexOfStream(const ReadChunk& read, std::size_t chunkSize, std::stop_token stop = {},
                              std::string_view name = "stream");

} // namespace kl::FileHash
