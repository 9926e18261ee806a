#pragma once

#include "KLCore/Uuid.h"

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace kl {

// What each job is about to write, noted before it writes its sidecars: every file with its content
// and the SHA-256 of it, one file per job in a folder of its own. A start after a crash finishes from
// it the writing of a job that had its description, so that the clip is not described a second time:
// the files that already hold what was noted are kept, the others written. Files that happen to lie
// at the same names, older sidecars included, never count as written, and are replaced only where the
// job was to replace them.
class WritingRecords {
public:
    struct File {
        std::filesystem::path path;
        std::string_view bytes;
        bool replacesExisting = false; // the job replaces what is at the path; otherwise it creates it
    };

    explicit WritingRecords(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // Replaces the job's note atomically (owner read and write only), creating the folder when it is
    // missing. Throws the writing error; the previous note then stays.
    void record(const Uuid& job, std::span<const File> files) const;

    // Finishes the job's writing from its note: every noted file that does not hold its noted content
    // yet is written with it, atomically, created new unless the job was to replace it. True when the
    // job has a note that can be read and every file it names holds its content in the end (a note of
    // no files included); false when there is no such note or a file could not be written, for example
    // because another file has appeared at a name the job was to create.
    bool finishWriting(const Uuid& job) const;

    // Removes the job's note; a missing note or a failure is ignored.
    void remove(const Uuid& job) const;

    // The clip the job's note names; empty when it names none or cannot be read.
    std::filesystem::path clipOf(const Uuid& job) const;

    // The jobs that have a note, in no particular order. Files of the folder whose names are not a
    // job's note are left out.
    std::vector<Uuid> jobs() const;

private:
    std::filesystem::path fileOf(const Uuid& job) const;

    std::filesystem::path folder_;
};

} // namespace kl
