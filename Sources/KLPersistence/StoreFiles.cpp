#include "KLPersistence/StoreFiles.h"

#include "KLCore/SafeFile.h"

#include <sys/stat.h>

#include <limits>

namespace kl::store {

std::string readWholeFile(const std::filesystem::path& file) {
    return SafeFile::readBounded(file, std::numeric_limits<std::int64_t>::max());
}

void saveRecord(const std::filesystem::path& file, const json::Value& value, Permissions permissions) {
    if (permissions == Permissions::ownerOnly) {
        json::writeFile(file, value, 0600);
        ::chmod(file.c_str(), 0600);
    } else {
        json::writeFile(file, value);
    }
}

} // namespace kl::store
