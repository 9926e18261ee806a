/*
 * Computes SHA-256 digests by pulling bytes through a reader callback into one reused buffer. The
 * file version only opens the file and wraps its read call; the stream version does the hashing,
 * the cancellation checks and the conversion to hexadecimal. Errors thrown by the reader pass
 * through, and the OpenSSL context and the buffer are released on every way out.
 */
#include "KLCore/FileHash.h"

#include "KLCore/Cancellation.h"
#include "KLCore/Errors.h"
#include "KLCore/SafeFile.h"

#include <openssl/evp.h>

#include <fcntl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace kl::FileHash {
namespace {

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

[[noreturn]] void throwOpenSSLFailure(std::string_view name) {
    throw PlatformError(std::string(name) + ": SHA-256 computation failed");
}

} // namespace

std::string sha256Hex(const std::filesystem::path& of, std::size_t chunkSize, std::stop_token stop) {
    // A named pipe handed over as a video must not hold the hashing, and with it the job, for good.
    SafeFile::RegularFile file(of);
    ::posix_fadvise(file.descriptor(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // The callback may hold the file by reference, and the name may be a view of a temporary
    // string, because the call finishes before either is destroyed.
    return sha256HexOfStream([&file](unsigned char* buffer, std::size_t size) { return file.read(buffer, size); },
                             chunkSize, std::move(stop), of.string());
}

std::string sha256HexOfStream(const ReadChunk& read, std::size_t chunkSize, std::stop_token stop,
                              std::string_view name) {
    // With a size of 0 the reader could only return 0, which reads as the end of the stream and
    // would give the digest of empty input.
    if (chunkSize == 0) {
        throw std::invalid_argument("sha256Hex needs a chunk size of at least one byte");
    }
    const std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throwOpenSSLFailure(name);
    }
    // The buffer starts uninitialised, so only the first `count` bytes of each read may be hashed.
    const auto chunk = std::make_unique_for_overwrite<unsigned char[]>(chunkSize);
    for (;;) {
        // A long file must not hold up a cancelled job or the program's quitting.
        if (stop.stop_requested()) {
            throw CancellationError();
        }
        const std::size_t count = read(chunk.get(), chunkSize);
        // Only 0 ends the loop; a read shorter than the chunk is hashed and followed by another.
        if (count == 0) {
            break;
        }
        if (EVP_DigestUpdate(context.get(), chunk.get(), count) != 1) {
            throwOpenSSLFailure(name);
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        throwOpenSSLFailure(name);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // The high half of the byte comes first: 0xA7 becomes "a7".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0F];
    }
    return text;
}

} // namespace kl::FileHash
