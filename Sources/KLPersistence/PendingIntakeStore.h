#pragma once

#include "KLCore/Date.h"
#include "KLCore/Uuid.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kl {

// The files of one hand-over from a later launch, kept on disk from the moment the running program
// confirms them until their jobs are in the saved queue, so that a program that ends unexpectedly
// in between (a crash, a kill) queues them at its next start.
struct PendingIntake {
    // The id that the first job made from these files takes: once a saved queue lists it, the
    // hand-over's jobs are all in that queue.
    Uuid firstJobID;
    Date receivedAt;
    std::vector<std::filesystem::path> paths; // as handed over: files and folders, any bytes
};

// One file per hand-over in the folder "pending-intake" of the per-user folder, named after the id of
// its first job.
class PendingIntakeStore {
public:
    explicit PendingIntakeStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

    const std::filesystem::path& directory() const { return directory_; }

    // The file of the hand-over whose first job takes the id, as add() names it.
    std::filesystem::path fileOf(const Uuid& firstJobID) const;

    // Writes the hand-over as a new file of the folder (made when missing), atomically and readable
    // by the owner only, and returns that file. Throws the writing error; nothing is kept then. The
    // paths are encoded where they are, not copied.
    std::filesystem::path add(const Uuid& firstJobID, Date receivedAt,
                              std::span<const std::filesystem::path> paths) const;
    std::filesystem::path add(const PendingIntake& intake) const {
        return add(intake.firstJobID, intake.receivedAt, intake.paths);
    }

    // The text add() writes: the record ({"firstJobID": "<UUID>", "paths": ["file:///…", …],
    // "receivedAt": seconds}) laid out as the store's JSON writer lays out every record.
    static std::string recordText(const Uuid& firstJobID, Date receivedAt,
                                  std::span<const std::filesystem::path> paths);

    // The files of the folder named as kept hand-overs are, in no particular order: only the names
    // the store gives. Lists names only; a missing folder has none.
    std::vector<std::filesystem::path> files() const;

    struct Entry {
        std::filesystem::path file;
        PendingIntake intake;
        // False when the file is damaged (cut short, or not a record at all): `intake` then holds the
        // paths that came before the damage, the id its name gives and, when the time is lost, the
        // file's modification time.
        bool whole = true;
        std::size_t unreadablePaths = 0; // entries of the list that are no file URL, left out
    };
    // One kept hand-over, read as far as it can be: none when the file cannot be read at all
    // (missing, not a regular file, no permission). Its cost follows the file's size.
    static std::optional<Entry> read(const std::filesystem::path& file);

    // The kept hand-overs, oldest first, damaged ones included; a missing folder has none.
    std::vector<Entry> load() const;

    // Removes a kept hand-over's file: true when it is gone (or was already), false when it stays.
    static bool remove(const std::filesystem::path& file);

private:
    std::filesystem::path directory_;
};

} // namespace kl
