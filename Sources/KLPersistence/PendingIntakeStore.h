#pragma once

#include "KLCore/Date.h"
#include "KLCore/Uuid.h"

#include <filesystem>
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

// One file per hand-over in the folder "pending-intake" of the per-user folder.
class PendingIntakeStore {
public:
    explicit PendingIntakeStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

    const std::filesystem::path& directory() const { return directory_; }

    // Writes the hand-over as a new file of the folder (made when missing), atomically and readable
    // by the owner only, and returns that file. Throws the writing error; nothing is kept then.
    std::filesystem::path add(const PendingIntake& intake) const;

    struct Entry {
        std::filesystem::path file;
        PendingIntake intake;
    };
    // The kept hand-overs, oldest first. A file that cannot be read or decoded is left out (and left
    // in place); a missing folder has none.
    std::vector<Entry> load() const;

    // Removes a kept hand-over's file; a failure is ignored: its first job's id in the saved queue
    // still tells that it was taken in.
    static void remove(const std::filesystem::path& file);

private:
    std::filesystem::path directory_;
};

} // namespace kl
