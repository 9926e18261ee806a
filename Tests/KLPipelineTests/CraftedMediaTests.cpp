#include "KLPipeline/JobOrchestrator.h"

#include "PipelineFakes.h"
#include "Support/TemporaryFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kl {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Files named like videos whose demuxer would read another fixture in their name: a job on one
// fails as a job on an unreadable file does, and no frame reaches the model.
TEST(CraftedMedia, APlaylistOrScriptNamedLikeAVideoFailsItsJobAndSendsNothing) {
    const std::pair<const char*, std::string> cases[] = {
        {"hls-playlist.mkv", "Frame extraction failed: ffprobe exit status 1"},
        {"dash-playlist.mov", "dash-playlist.mov: Invalid data found when processing input"},
        {"ffconcat.mp4", "ffconcat.mp4: Invalid data found when processing input"},
    };
    test::TemporaryFolder folder{"kinolog-crafted"};
    AppSettings settings;
    settings.providerId = "mock";
    settings.transcriptionEnabled = true;
    PipelineServices services = PipelineServices::real();
    const auto provider = std::make_shared<GatedProvider>(false);
    services.buildProvider = [provider](const AppSettings&, const SecretsStore&) {
        return std::shared_ptr<const VisionProvider>(provider);
    };
    std::atomic<int> written{0};
    services.writeSidecars = [&](const SidecarPlan&) { ++written; };

    UpdateLog log;
    std::vector<Job> jobs;
    for (const auto& [name, message] : cases) {
        // In place: each names its video by a path relative to its own folder.
        jobs.emplace_back(Uuid::random(), fs::path(KINOLOG_FIXTURE_DIR) / name, JobStatus::queued, 0);
    }
    {
        JobOrchestrator orchestrator(settings, std::make_shared<const SecretsStore>(folder / "secrets.json"),
                                     log.handler(), services);
        orchestrator.add(jobs);
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            SCOPED_TRACE(cases[i].first);
            // Until the job has ended, one way or the other.
            const auto ended = [&] {
                const auto updates = log.of(jobs[i].id());
                return !updates.empty() &&
                       (updates.back().status == JobStatus::failed || updates.back().status == JobStatus::done);
            };
            for (int wait = 0; wait < 600 && !ended(); ++wait) {
                log.waitForStatus(jobs[i].id(), JobStatus::failed, std::chrono::milliseconds(100));
            }
            ASSERT_TRUE(ended());
            const Job last = log.of(jobs[i].id()).back();
            EXPECT_EQ(last.status, JobStatus::failed);
            EXPECT_EQ(last.error, cases[i].second);
            EXPECT_FALSE(last.frames && !last.frames->empty());
        }
    }
    EXPECT_THAT(provider->started(), ::testing::IsEmpty());
    EXPECT_EQ(written, 0);
}

} // namespace
} // namespace kl
