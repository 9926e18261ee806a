/*
 * Makes, reads and writes UUIDs through libuuid, copying the 16 raw bytes between its uuid_t and
 * bytes_.
 */
#include "KLCore/Uuid.h"

#include <uuid/uuid.h>

#include <cstring>

namespace kl {

Uuid Uuid::random() {
    Uuid id;
    uuid_t raw;
    uuid_generate_random(raw);
    std::memcpy(id.bytes_.data(), raw, id.bytes_.size());
    return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) {
        return std::nullopt;
    }
    // uuid_parse needs a terminated string, which a string_view need not be, hence the copy of 36
    // characters plus NUL.
    char buffer[37];
    std::memcpy(buffer, text.data(), 36);
    buffer[36] = '\0';
    uuid_t raw;
    if (uuid_parse(buffer, raw) != 0) {
        return std::nullopt;
    }
    Uuid id;
    std::memcpy(id.bytes_.data(), raw, id.bytes_.size());
    return id;
}

std::string Uuid::string() const {
    uuid_t raw;
    std::memcpy(raw, bytes_.data(), bytes_.size());
    char buffer[37];
    uuid_unparse_upper(raw, buffer);
    return buffer;
}

} // namespace kl
