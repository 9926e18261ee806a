/*
 * Checks how the job queue is written to one JSON file and read back. Saving leaves out finished
 * jobs and the data of a run in progress, loading turns interrupted jobs back into queued ones,
 * and a job list that does not decode in full gives an empty queue. The fixture makes a new
 * QueueStore for each call, so only the file carries anything from a save to a load. The file is a
 * plain array, or an object when there are hand-over ids to keep beside the jobs.
 */
#include "KLPersistence/QueueStore.h"
#include "PersistenceTestFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kl {
namespace {

namespace fs = std::filesystem;

class QueueStoreTest : public testing::PersistenceTest {
protected:
    void SetUp() override {
        PersistenceTest::SetUp();
        // The base fixture only names this folder, so it is made here for the tests that write the
        // file.
        fs::create_directories(folder);
    }
    QueueStore store() const { return QueueStore(folder / "queue.json"); }
    std::vector<Job> loadFrom(std::string_view text) const {
        writeText(store().url, text);
        return store().load();
    }
};

// Parsed from lower case, so the upper-case id expected in the file shows the form the writer
// chooses and not an echo of the input.
const Uuid idA = *Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
const Uuid idB = *Uuid::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");

// A job caught in the middle of a run, with its optional fields filled, so that a load has
// something to clear in each of them. The space, the "#" and the non-ASCII letter in the paths
// show where a path is escaped and where it is written as it is.
Job runningJob() {
    ExtractedFrame frame{CMTimecode{1.5}, {0xFF, 0xD8}, 2, 2};
    DescriptionResult result;
    result.summary = "partial";
    return Job(idA, "/Volumes/Sh\u00fcts/my clip #1.mov", JobStatus::calling, 0.6, "stale", result, "raw",
               std::vector<ExtractedFrame>{frame},
               EngineSnapshot{"anthropic", "Anthropic", "claude-sonnet-4-5", "standard", "adaptive"},
               Date{768'000'000.123456}, OutputConfig{OutputFormat::json, ConflictPolicy::suffix, "/out/side cars"});
}

// The progress of 0.25 and the fractional date are not defaults, and each job gets its own random
// id, so jobs can be told apart after a load.
Job simpleJob(JobStatus status, std::optional<std::string> error = std::nullopt) {
    return Job(Uuid::random(), "/clips/" + std::string(rawValue(status)) + ".mp4", status, 0.25, std::move(error),
               std::nullopt, std::nullopt, std::nullopt, std::nullopt, Date{1000.5});
}

// Loading must not create the file it did not find.
TEST_F(QueueStoreTest, NoFileLoadsAsAnEmptyQueue) {
    EXPECT_TRUE(store().load().empty());
    EXPECT_FALSE(fs::exists(store().url));
}

TEST_F(QueueStoreTest, UnfinishedJobsComeBackReadyToStartAgain) {
    const std::vector<Job> saved = {
        runningJob(),
        simpleJob(JobStatus::done),
        simpleJob(JobStatus::failed, "Vision provider returned HTTP 500: oops"),
        simpleJob(JobStatus::queued, "left over"),
        simpleJob(JobStatus::cancelled),
        simpleJob(JobStatus::extracting),
        simpleJob(JobStatus::writing),
    };
    store().save(saved);
    EXPECT_EQ(modeOf(store().url), 0600U);

    const std::vector<Job> loaded = store().load();
    // Seven jobs were saved; the done one and the cancelled one are gone.
    ASSERT_EQ(loaded.size(), 5U);

    // What belonged to the interrupted run is cleared, while what is needed to run it again stays:
    // the source, the engine, the output choice and the creation date.
    const Job& first = loaded[0];
    EXPECT_EQ(first.id(), idA);
    EXPECT_EQ(first.sourceURL, saved[0].sourceURL);
    EXPECT_EQ(first.status, JobStatus::queued);
    EXPECT_EQ(first.progress, 0.0);
    EXPECT_EQ(first.error, std::nullopt);
    EXPECT_EQ(first.result, std::nullopt);
    EXPECT_EQ(first.rawResponse, std::nullopt);
    EXPECT_EQ(first.frames, std::nullopt);
    EXPECT_EQ(first.engineSnapshot, saved[0].engineSnapshot);
    EXPECT_EQ(first.outputOverride, saved[0].outputOverride);
    EXPECT_EQ(first.createdAt, saved[0].createdAt);

    // Each pair gives an index into the saved jobs and the status expected after loading. Indexes
    // 1 and 4 are the dropped jobs, and index 0 was checked above, hence the i + 1 below:
    // loaded[3], for instance, is saved[5], which was extracting and comes back queued.
    const std::pair<std::size_t, JobStatus> order[] = {
        {2, JobStatus::failed}, {3, JobStatus::queued}, {5, JobStatus::queued}, {6, JobStatus::queued}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const Job& original = saved[order[i].first];
        EXPECT_EQ(loaded[i + 1].id(), original.id());
        EXPECT_EQ(loaded[i + 1].sourceURL, original.sourceURL);
        EXPECT_EQ(loaded[i + 1].status, order[i].second);
        EXPECT_EQ(loaded[i + 1].createdAt, original.createdAt);
    }
    // A failed job keeps its message, whereas the one left on a queued job is cleared.
    EXPECT_EQ(loaded[1].error, "Vision provider returned HTTP 500: oops");
    EXPECT_EQ(loaded[2].error, std::nullopt);
}

TEST_F(QueueStoreTest, FileHoldsUpperCaseIdsReferenceSecondsAndPlainPaths) {
    // The second job has no optional values and a date before the reference date, which has to
    // come out as a negative number.
    store().save({runningJob(), Job(idB, "/b.mkv", JobStatus::queued, 0, std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, std::nullopt, Date{-12.25})});
    // Status and error are stored as they were, "calling" and "stale", so the reset seen in the
    // test above happens on loading. Progress, result, raw response and frames are not written,
    // and absent optionals have no key at all. The source is a plain path, while the sidecar
    // folder is a file URL with its space as %20.
    const json::Value expected = json::parse(R"([
        {"createdAt": 768000000.123456,
         "engineSnapshot": {"modelId": "claude-sonnet-4-5", "promptProfile": "standard", "providerDisplay": "Anthropic",
                            "providerId": "anthropic", "samplingStrategy": "adaptive"},
         "error": "stale",
         "id": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
         "outputOverride": {"conflictPolicy": "suffix", "format": "json", "sidecarDirectory": "file:///out/side%20cars"},
         "sourcePath": "/Volumes/Sh\u00fcts/my clip #1.mov",
         "status": "calling"},
        {"createdAt": -12.25, "id": "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", "sourcePath": "/b.mkv", "status": "queued"}
    ])");
    const std::string text = readText(store().url);
    EXPECT_EQ(json::parse(text), expected);
    // The comparison of values above ignores layout; this one holds the file to the exact text of
    // the serializer.
    EXPECT_EQ(text, json::serialize(expected));
}

// Hand-overs known as taken in are saved beside the jobs, and only while there are any: the file is
// the plain list otherwise, as files written before them are.
TEST_F(QueueStoreTest, HandOversTakenInAreSavedBesideTheJobs) {
    const Job queued = simpleJob(JobStatus::queued);
    store().save({queued}, {idA, idB});
    const json::Value saved = json::parse(readText(store().url));
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved.at("handOversTakenIn"),
              json::parse(R"(["E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"])"));
    const QueueStore::Contents contents = store().loadContents();
    ASSERT_EQ(contents.jobs.size(), 1u);
    EXPECT_EQ(contents.jobs[0].id(), queued.id());
    EXPECT_EQ(contents.handOversTakenIn, (std::vector<Uuid>{idA, idB}));
    // The plain load accepts the object form too and returns just its jobs.
    EXPECT_EQ(store().load().size(), 1u);

    // A save replaces the whole record: without ids passed in, the earlier ones are gone and the
    // file is a list again.
    store().save({queued});
    EXPECT_TRUE(json::parse(readText(store().url)).is_array());
    EXPECT_TRUE(store().loadContents().handOversTakenIn.empty());

    // An id that does not parse leads to an empty list of hand-overs, not to an exception.
    writeText(store().url, R"({"jobs": [], "handOversTakenIn": ["not a UUID"]})");
    EXPECT_TRUE(store().loadContents().jobs.empty());
    EXPECT_TRUE(store().loadContents().handOversTakenIn.empty());
}

TEST_F(QueueStoreTest, OnlyFinishedJobsWriteAnEmptyArray) {
    store().save({simpleJob(JobStatus::done), simpleJob(JobStatus::cancelled)});
    // With nothing left to keep, the file is still written, as an empty list.
    EXPECT_EQ(readText(store().url), "[]");
    EXPECT_TRUE(store().load().empty());
}

TEST_F(QueueStoreTest, OneBadElementDiscardsTheWholeFile) {
    // This good element comes first in each bad file, so a loader that merely skipped bad elements
    // would return one job and fail the test.
    constexpr const char* valid = R"({"id": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "sourcePath": "/a.mov",
                                      "status": "queued", "createdAt": 5})";
    // In order: no source path, an unknown status, a malformed id, a date given as text, an output
    // override lacking its other fields, an object with jobs but no hand-over list, and an array
    // that is never closed.
    const std::string files[] = {
        std::string("[") + valid + R"(, {"id": "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", "status": "queued",
                                        "createdAt": 5}])",
        std::string("[") + valid + R"(, {"id": "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", "sourcePath": "/b.mov",
                                        "status": "paused", "createdAt": 5}])",
        std::string("[") + valid + R"(, {"id": "not-a-uuid", "sourcePath": "/b.mov", "status": "queued",
                                        "createdAt": 5}])",
        std::string("[") + valid + R"(, {"id": "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", "sourcePath": "/b.mov",
                                        "status": "queued", "createdAt": "2025-01-01T00:00:00Z"}])",
        std::string("[") + valid + R"(, {"id": "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", "sourcePath": "/b.mov",
                                        "status": "queued", "createdAt": 5, "outputOverride": {"format": "json"}}])",
        std::string("{\"jobs\": [") + valid + "]}",
        std::string("[") + valid,
    };
    for (const std::string& text : files) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(loadFrom(text).empty());
        EXPECT_EQ(readText(store().url), text); // loading never writes
    }
    // The good element loads when it stands alone, so the empty results above come from what was
    // put around it.
    const auto loaded = loadFrom(std::string("[") + valid + "]");
    ASSERT_EQ(loaded.size(), 1U);
    EXPECT_EQ(loaded[0].createdAt, Date{5});
}

TEST_F(QueueStoreTest, NullOptionalsLoadAsAbsent) {
    // An explicit null has to read the same as a missing key, although the writer leaves such keys
    // out. The lower-case id is accepted as well.
    const auto loaded = loadFrom(R"([{"id": "e621e1f8-c36c-495a-93fc-0c247a3e6e5f", "sourcePath": "/a.mov",
                                      "status": "failed", "createdAt": 1.5, "error": null,
                                      "engineSnapshot": null, "outputOverride": null}])");
    ASSERT_EQ(loaded.size(), 1U);
    EXPECT_EQ(loaded[0].id(), idA);
    EXPECT_EQ(loaded[0].status, JobStatus::failed);
    EXPECT_EQ(loaded[0].error, std::nullopt);
    EXPECT_EQ(loaded[0].engineSnapshot, std::nullopt);
    EXPECT_EQ(loaded[0].outputOverride, std::nullopt);
}

TEST_F(QueueStoreTest, AFailedSaveThrowsAndKeepsThePreviousFile) {
    store().save({runningJob()});
    const std::string before = readText(store().url);
    Job broken = runningJob();
    // JSON has no way to write infinity, so encoding fails, and it has to fail before the file on
    // disk is touched.
    broken.createdAt = Date{std::numeric_limits<double>::infinity()};
    EXPECT_THROW(store().save({broken}), json::EncodeError);
    EXPECT_EQ(readText(store().url), before);

    writeText(base / "file", "x");
    // The parent of the target is a regular file, so the write itself fails, and this is reported
    // with a different exception type from a value that cannot be encoded.
    EXPECT_THROW(QueueStore(base / "file" / "queue.json").save({runningJob()}), PlatformError);
}

} // namespace
} // namespace kl
