// What the note of a described clip's writing costs beside the sidecars themselves, for a 4 MiB
// description (2 MiB of Markdown, 2 MiB of JSON): the note as it is now (names, digests and the clip's
// identity) against a note that holds every sidecar's content as well, as the program noted before.
// Prints the bytes written per clip against the sidecar bytes for both notes, then the ratio of the
// two notes' times last.

#include "KLCore/AtomicFile.h"
#include "KLCore/FileHash.h"
#include "KLCore/Json.h"
#include "KLDescription/DescriptionWriter.h"
#include "KLPersistence/StoreFiles.h"
#include "KLPersistence/WritingRecords.h"

#include "BenchmarkMain.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// 2 << 20 is 2,097,152 bytes. descriptionText stops at the first whole line that reaches this
// size, so each sidecar comes out up to a line longer.
constexpr std::size_t halfBytes = std::size_t{2} << 20;

fs::path folder;
// main fills folder and plan before it runs the benchmarks, which take both from here.
kl::SidecarPlan plan;
// Each note benchmark sets its size after its loop, and main prints it once all runs are over; it
// stays 0 if that benchmark does not run.
std::uintmax_t noteBytesWithContents = 0;
std::uintmax_t noteBytesWithDigests = 0;

// Text as a description holds it: words, quotes and line breaks, which a JSON note escapes.
std::string descriptionText(std::size_t bytes, bool json) {
    const std::string line = json ? "    \"summary\": \"A harbour at dawn; \\\"Lady Grey\\\" moors at the quay.\",\n"
                                  : "A harbour at dawn; \"Lady Grey\" moors at the quay, gulls over the nets.\n";
    std::string text;
    text.reserve(bytes + line.size());
    // Whole lines are added, so the text passes the wanted size by less than one line, which the
    // reserve above allows for.
    while (text.size() < bytes) {
        text += line;
    }
    return text;
}

// The note as the program wrote it before: every file with its content.
struct ContentFile {
    std::string path;
    std::string sha256;
    std::string content;
    bool replacesExisting = false;
    static auto jsonFields() {
        return std::make_tuple(kl::json::field("path", &ContentFile::path),
                               kl::json::field("sha256", &ContentFile::sha256),
                               kl::json::field("content", &ContentFile::content),
                               kl::json::field("replacesExisting", &ContentFile::replacesExisting));
    }
};
struct ContentNote {
    std::vector<ContentFile> files;
    static auto jsonFields() { return std::make_tuple(kl::json::field("files", &ContentNote::files)); }
};

// Hashes text in memory through a reader that copies out the next piece on each call. Asked for 1
// MiB at a time, a text of 2 MiB and 40 bytes gives 1 MiB, 1 MiB, 40 bytes and then 0, since
// offset has reached the end.
std::string digestOf(std::string_view bytes) {
    std::size_t offset = 0;
    return kl::FileHash::sha256HexOfStream(
        [&](unsigned char* buffer, std::size_t size) {
            const std::size_t count = std::min(size, bytes.size() - offset);
            std::memcpy(buffer, bytes.data() + offset, count);
            offset += count;
            return count;
        },
        std::size_t{1} << 20);
}

// Called inside the timed loop, so building the list counts towards the note's time, as it does in
// BM_NoteWithContents.
std::vector<kl::WritingRecords::File> notedFiles() {
    std::vector<kl::WritingRecords::File> files;
    for (const kl::SidecarFile& file : plan.files) {
        // The values are matched by position, so their order must follow the fields of
        // WritingRecords::File.
        files.push_back({file.path, file.temporary, file.bytes, file.replacesExisting, file.previousSha256,
                         file.previousSize, file.previousItem});
    }
    return files;
}

// Hashing, copying, encoding and saving are all timed. Every iteration saves to the same path, so
// the size read after the loop is that of one note, not the sum of ten.
void BM_NoteWithContents(benchmark::State& state) {
    const fs::path note = folder / "writing" / (kl::Uuid::random().string() + ".json");
    fs::create_directories(note.parent_path());
    for (auto _ : state) {
        ContentNote content;
        for (const kl::SidecarFile& file : plan.files) {
            content.files.push_back({file.path.string(), digestOf(file.bytes), file.bytes, file.replacesExisting});
        }
        kl::store::saveRecord(note, kl::json::encode(content), kl::store::Permissions::ownerOnly);
    }
    noteBytesWithContents = fs::file_size(note);
}

void BM_NoteWithDigests(benchmark::State& state) {
    const kl::WritingRecords records(folder / "writing");
    // One id serves all iterations, and the size below is read from the file named after it;
    // file_size throws if there is none.
    const kl::Uuid job = kl::Uuid::random();
    for (auto _ : state) {
        records.record(job, folder / "clip.mov", notedFiles());
    }
    noteBytesWithDigests = fs::file_size(folder / "writing" / (job.string() + ".json"));
}

// Times the sidecars alone, as the yardstick for both notes.
void BM_Sidecars(benchmark::State& state) {
    for (auto _ : state) {
        for (const kl::SidecarFile& file : plan.files) {
            // The plan lists both files as new, so those of the previous iteration must go first.
            // On the first pass there is nothing to remove, which is no error. The removal is part
            // of the measured time.
            fs::remove(file.path);
        }
        kl::DescriptionWriter().write(plan);
    }
}

// Real time includes waiting for the disk, which CPU time would leave out. The iteration count and
// the real-time setting become part of the reported name, so a change here must be repeated in
// main's lookups.
BENCHMARK(BM_NoteWithContents)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_NoteWithDigests)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Sidecars)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

} // namespace

int main(int argc, char** argv) {
    if (!kl::bench::setUp(argc, argv)) {
        return 1;
    }
    // The process id keeps two runs at the same time out of each other's folder.
    folder = fs::temp_directory_path() / ("kinolog-note-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    // The unnamed stream closes at the end of the statement, so the clip is on disk before a note
    // is made for it.
    std::ofstream(folder / "clip.mov") << "video";
    const fs::path md = folder / "clip.description.md";
    const fs::path json = folder / "clip.description.json";
    plan.files.push_back({md, descriptionText(halfBytes, false), false, kl::temporaryPathFor(md), {}, 0});
    plan.files.push_back({json, descriptionText(halfBytes, true), false, kl::temporaryPathFor(json), {}, 0});
    double sidecarBytes = 0;
    for (const kl::SidecarFile& file : plan.files) {
        sidecarBytes += static_cast<double>(file.bytes.size());
    }

    kl::bench::RecordingReporter reporter;
    kl::bench::runBenchmarks(reporter);
    // The note sizes are already held in the globals, so the folder can go before the report.
    fs::remove_all(folder);

    const double before = reporter.secondsOf("BM_NoteWithContents/iterations:10/real_time");
    const double now = reporter.secondsOf("BM_NoteWithDigests/iterations:10/real_time");
    const double sidecars = reporter.secondsOf("BM_Sidecars/iterations:10/real_time");
    std::printf("sidecar bytes: %.0f\n", sidecarBytes);
    // The sum counts the sidecars once and the note on top. A note with contents gives more than
    // 2; 4,000,000 sidecar bytes with a note of 1,000 would print 1.000.
    std::printf("note with contents: %ju bytes, %.1f ms; bytes written per clip / sidecar bytes: %.3f\n",
                noteBytesWithContents, before * 1e3,
                (sidecarBytes + static_cast<double>(noteBytesWithContents)) / sidecarBytes);
    std::printf("note with digests: %ju bytes, %.1f ms; bytes written per clip / sidecar bytes: %.3f\n",
                noteBytesWithDigests, now * 1e3,
                (sidecarBytes + static_cast<double>(noteBytesWithDigests)) / sidecarBytes);
    std::printf("sidecars: %.1f ms\n", sidecars * 1e3);
    // Without two positive times there is no meaningful quotient, and the exit code tells a
    // calling script so.
    if (before <= 0 || now <= 0) {
        std::printf("note time ratio (with contents / with digests): unavailable\n");
        return 1;
    }
    // Above 1 means the note with digests is the faster: 50 ms against 5 ms prints 10.00.
    std::printf("note time ratio (with contents / with digests): %.2f\n", before / now);
    return 0;
}
