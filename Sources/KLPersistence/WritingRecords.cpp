#include "KLPersistence/WritingRecords.h"

#include "KLCore/AtomicFile.h"
#include "KLCore/FileHash.h"
#include "KLPersistence/StoreFiles.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

namespace kl {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view noteExtension = ".json";
constexpr std::size_t hashChunk = 1024 * 1024;

struct NotedFile {
    std::string path; // the file-system path's bytes
    std::string sha256;
    std::string content;
    bool replacesExisting = false;

    static auto jsonFields() {
        return std::make_tuple(json::field("path", &NotedFile::path), json::field("sha256", &NotedFile::sha256),
                               json::field("content", &NotedFile::content),
                               json::field("replacesExisting", &NotedFile::replacesExisting));
    }
};

struct Note {
    std::vector<NotedFile> files;
    std::optional<std::string> clip; // the path's bytes

    static auto jsonFields() {
        return std::make_tuple(json::field("files", &Note::files), json::field("clip", &Note::clip));
    }
};

std::string sha256Of(std::string_view bytes) {
    std::size_t offset = 0;
    return FileHash::sha256HexOfStream(
        [&](unsigned char* buffer, std::size_t size) {
            const std::size_t count = std::min(size, bytes.size() - offset);
            std::memcpy(buffer, bytes.data() + offset, count);
            offset += count;
            return count;
        },
        hashChunk);
}

} // namespace

fs::path WritingRecords::fileOf(const Uuid& job) const { return folder_ / (job.string() + std::string(noteExtension)); }

void WritingRecords::record(const Uuid& job, std::span<const File> files) const {
    Note note;
    for (const File& file : files) {
        note.files.push_back(
            NotedFile{file.path.string(), sha256Of(file.bytes), std::string(file.bytes), file.replacesExisting});
    }
    std::error_code error;
    fs::create_directories(folder_, error);
    // An error here shows in the write below.
    store::saveRecord(fileOf(job), json::encode(note), store::Permissions::ownerOnly);
}

bool WritingRecords::finishWriting(const Uuid& job) const {
    const std::optional<Note> note = store::loadRecord<Note>(fileOf(job));
    if (!note) {
        return false;
    }
    return std::all_of(note->files.begin(), note->files.end(), [](const NotedFile& file) {
        const fs::path path(file.path);
        try {
            if (FileHash::sha256Hex(path, hashChunk) == file.sha256) {
                return true;
            }
        } catch (const std::exception&) {
            // Missing, or not a readable regular file: written below if it may be.
        }
        if (sha256Of(file.content) != file.sha256) {
            return false; // the note itself was damaged
        }
        try {
            writeFileAtomically(path, file.content, 0644,
                                file.replacesExisting ? AtomicWriteMode::replace : AtomicWriteMode::createNew);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    });
}

fs::path WritingRecords::clipOf(const Uuid& job) const {
    const std::optional<Note> note = store::loadRecord<Note>(fileOf(job));
    return note && note->clip ? fs::path(*note->clip) : fs::path();
}

void WritingRecords::remove(const Uuid& job) const {
    std::error_code ignored;
    fs::remove(fileOf(job), ignored);
}

std::vector<Uuid> WritingRecords::jobs() const {
    std::vector<Uuid> found;
    std::error_code error;
    for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
        const fs::path name = it->path().filename();
        if (name.extension() != noteExtension) {
            continue;
        }
        if (const auto id = Uuid::parse(name.stem().string()); id && id->string() == name.stem().string()) {
            found.push_back(*id);
        }
    }
    return found;
}

} // namespace kl
