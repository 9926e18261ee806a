#pragma once

#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <string>

// SHA-256 of files of any length, in constant memory.
namespace kl::FileHash {

// Streams the file through SHA-256 in chunks of `chunkSize` bytes (callers use 1 MiB) and returns
// the digest as 64 lower-case hexadecimal digits. Holds at most one chunk in memory. Throws
// PlatformError, naming the file and the system's reason, when the file cannot be opened or a read
// fails; std::invalid_argument for a chunk size of 0. The token is checked before every chunk: once
// it is triggered the hashing ends with CancellationError.
std::string sha256Hex(const std::filesystem::path& of, std::size_t chunkSize, std::stop_token stop = {});

} // namespace kl::FileHash
