#pragma once

#include "KLCore/AtomicFile.h"
#include "KLCore/Uuid.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kl {

// What each job is about to write, noted before it writes its sidecars, one small file per job in a
// folder of its own: the clip it described (its path and identity: device, inode, size and times of
// modification and of change) and, for every sidecar, its name, the temporary name its bytes go to
// first, the SHA-256 and size of those bytes and, for a sidecar that replaces a file, the SHA-256 and
// size of what was there as the job chose the name (or, for an item that is not a regular file, that
// item's device and inode). The note holds no content: the bytes are written once, to the temporary
// files, and a start after a crash finishes the job by renaming them.
//
// A start acts on a note only while the disk is as the job left it. The clip must be the same file;
// each name must hold the job's content (kept), or what was there before the job or nothing (the
// temporary file is renamed in, if it holds the job's content); anything else was put there by
// someone after the crash and is kept untouched. A note is read back as outside input: it must name
// only the job's own sidecars, all in one folder (the clip's, or the sidecar folder the job wrote to,
// whatever the settings say now) and named after the clip as sidecars are, with temporary names
// beside them; any other note is refused whole. Whatever becomes of a note, the temporary files it
// names that carry the program's own temporary names for the clip's sidecars are removed.
class WritingRecords {
public:
    struct File {
        std::filesystem::path path;
        std::filesystem::path temporary{}; // where the bytes are written before they are renamed to `path`
        std::string_view bytes{};          // hashed for the note, not kept in it
        bool replacesExisting = false;     // the job replaces what is at the path; otherwise it creates it
        // For a file that replaces another: the SHA-256 and size of what was there; absent when that
        // could not be read.
        std::optional<std::string> previousSha256{};
        std::int64_t previousSize = 0;
        // For a file that replaces an item that is not a regular file (a folder at the name): that
        // item, which counts as what was there for as long as it is.
        std::optional<ItemIdentity> previousItem{};
    };

    struct NoteSummary {
        Uuid job;
        std::filesystem::path clip; // empty for a note that cannot be read or is refused
    };

    enum class Recovery {
        finished, // every name holds the job's content or was taken by someone since
        runAgain, // nothing of the job is to be kept: the clip is handled as any queued clip
    };

    // What finish() did, and whether the temporary files are all accounted for.
    struct Finished {
        Recovery recovery = Recovery::runAgain;
        // A temporary file the note names is neither where the note says nor renamed into its name:
        // the job was killed before writing it, or the note was altered to name another folder. Its
        // clip's temporary files are best looked for where its sidecars go (removeOwnTemporaries).
        bool temporariesMissing = false;
    };

    // Called with a sidecar's name as finish() is about to rename a temporary file into it, after
    // every name was judged: the moment someone may still change the name.
    using BeforeRename = std::function<void(const std::filesystem::path& name)>;

    explicit WritingRecords(std::filesystem::path folder, BeforeRename beforeRename = {})
        : folder_(std::move(folder)), beforeRename_(std::move(beforeRename)) {}

    // Replaces the job's note atomically (owner read and write only), creating the folder when it is
    // missing; the clip's identity is read now. Throws the error of reading the clip's attributes or
    // of the write; the previous note then stays. Costs a hash of each file's bytes, and a write of
    // about a few hundred bytes per file whatever their size.
    void record(const Uuid& job, const std::filesystem::path& clip, std::span<const File> files) const;

    // Every note, with the clip it names, in no particular order. Files of the folder whose names are
    // not a job's note are left out.
    std::vector<NoteSummary> notes() const;

    // Finishes the job's writing from its note, as far as the disk is as the job left it, and removes
    // the temporary files the note names, whatever the outcome: regular files that carry the
    // program's own temporary names for the clip's sidecars, where they lie, and for a refused note
    // only in a folder not reached through a link. runAgain when there is no note that
    // can be read and is valid, when the clip is not the noted file (gone, another file under its
    // name, or rewritten in place), and when the set cannot be whole: a name's content is gone while
    // no name holds the job's content yet, a name still holds what it replaces while its content is
    // gone (the job's write failed there), a name holds something other than a regular file itself
    // that the job did not find there (a folder, a pipe or a link made at it since, the poster's name
    // included), or a rename fails where no one else put a file; the clip is then best described
    // again. A regular file put at a name since is someone's: it is kept, and counts as the job's for
    // the outcome. A free name whose content is gone after others already hold theirs was emptied
    // since: it is left so, and the job is finished. The poster's content never decides the outcome:
    // it is renamed in, last, when the job is finished and its content is there, and is otherwise left
    // out. Each rename follows the name's judgement: a name found free is taken only while it still
    // is, so that a file made there meanwhile is kept.
    //
    // When the clip is another or gone and the job stopped part way, or the job runs again, the names
    // that hold the job's own content (a regular file byte-equal to it, not a copy of what the job
    // found there) would stay as part of a set beside a video that is not there or beside the next
    // run's set: they are removed with the temporary files. A whole set is kept, as that of any
    // finished job. Never throws.
    Finished finishWriting(const Uuid& job) const;
    Recovery finish(const Uuid& job) const { return finishWriting(job).recovery; }

    // Removes the temporary files the note names that carry the program's own temporary names, as
    // finish() does, then the note; a missing note or a failure is ignored.
    void remove(const Uuid& job) const;

    // The jobs that have a note, in no particular order.
    std::vector<Uuid> jobs() const;

    // A clip whose job's note cannot be read or was refused, so that it cannot say where the job's
    // temporary files are, with the folders its sidecars may have been written to.
    struct ClipFolders {
        std::filesystem::path clip;
        std::vector<std::filesystem::path> folders;
    };

    // Removes, in each folder given for a clip, the regular files that carry the program's own
    // temporary names for that clip's sidecars, as finish() judges them; a link at such a name is
    // neither followed nor removed, and no other entry is touched. Each folder is listed once
    // whatever the number of clips given for it, and is reached as a job reaches it. Failures are
    // ignored.
    static void removeOwnTemporaries(std::span<const ClipFolders> clips);

private:
    std::filesystem::path fileOf(const Uuid& job) const;

    std::filesystem::path folder_;
    BeforeRename beforeRename_;
};

} // namespace kl
