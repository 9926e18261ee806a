// The rows' pictures: poster first, then a picture of the video, then nothing; the shared cache of
// generated pictures; the bounded queue; and stopping.
#include "KinologApp/Library/LibraryThumbnails.h"
#include "ViewTestSupport.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kl {
namespace {

namespace fs = std::filesystem;
using State = LibraryThumbnails::State;
using test::waitUntil;

// Counts and watches the loads, around the real loaders.
struct LoadLog {
    std::atomic<int> posterReads{0};
    std::atomic<int> videoLoads{0};
    std::mutex mutex;
    std::vector<fs::path> postersRead; // in the order asked

    LibraryThumbnails::Loaders loaders() {
        const LibraryThumbnails::Loaders real = LibraryThumbnails::defaultLoaders();
        return {
            [this, real](const fs::path& poster) {
                ++posterReads;
                {
                    const std::lock_guard lock(mutex);
                    postersRead.push_back(poster);
                }
                return real.readPoster(poster);
            },
            [this, real](const fs::path& video, std::stop_token stop) {
                ++videoLoads;
                return real.videoThumbnail(video, stop);
            },
        };
    }
};

class LibraryThumbnailsTest : public testing::Test {
protected:
    // A copy of the small fixture video under a name of its own: the cache of generated pictures
    // is shared by the whole process.
    fs::path video(const std::string& name) {
        const fs::path copy = folder / name;
        fs::copy_file(fs::path(KINOLOG_FIXTURE_DIR) / "clip.mp4", copy);
        return copy;
    }

    fs::path poster(const std::string& stem, const QColor& color, QSize size = {320, 180}) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(color);
        const fs::path file = folder / (stem + ".description.jpg");
        EXPECT_TRUE(image.save(QString::fromStdString(file.string()), "JPEG", 95));
        return file;
    }

    fs::path missingPoster(const std::string& stem) { return folder / (stem + ".description.jpg"); }

    // Waits for the row's load to end; returns what request gives then.
    static std::optional<QImage> loaded(LibraryThumbnails& thumbnails, const fs::path& posterURL,
                                        const std::optional<fs::path>& video) {
        if (auto image = thumbnails.request(posterURL, video)) {
            return image;
        }
        EXPECT_TRUE(waitUntil([&] { return thumbnails.state(posterURL) != State::loading; }, 10000));
        return thumbnails.request(posterURL, video);
    }

    test::TemporaryFolder folder{"kinolog-thumbnails"};
    LoadLog log;
};

TEST_F(LibraryThumbnailsTest, APosterThatReadsIsShownWithoutOpeningTheVideo) {
    LibraryThumbnails thumbnails(log.loaders());
    QSignalSpy spy(&thumbnails, &LibraryThumbnails::thumbnailLoaded);
    const fs::path posterURL = poster("clip", QColor(200, 30, 30), {1280, 720});
    const fs::path source = video("clip.mp4");

    EXPECT_EQ(thumbnails.request(posterURL, source), std::nullopt);
    EXPECT_EQ(thumbnails.state(posterURL), State::loading);
    const std::optional<QImage> image = loaded(thumbnails, posterURL, source);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(thumbnails.state(posterURL), State::shown);
    EXPECT_EQ(image->size(), QSize(240, 135)) << "held no larger than a generated picture";
    const QColor pixel = image->pixelColor(120, 67);
    EXPECT_NEAR(pixel.red(), 200, 6);
    EXPECT_NEAR(pixel.green(), 30, 6);
    EXPECT_EQ(log.videoLoads, 0);

    ASSERT_EQ(spy.size(), 1);
    EXPECT_EQ(spy[0][0].toString(), LibraryThumbnails::key(posterURL));
    EXPECT_EQ(spy[0][1].value<QImage>().size(), QSize(240, 135));

    // Shown pictures come back at once.
    EXPECT_TRUE(thumbnails.request(posterURL, source).has_value());
    QTest::qWait(50);
    EXPECT_EQ(log.posterReads, 1);
    EXPECT_EQ(spy.size(), 1);
}

// A large poster is brought down on the loading thread itself: with every thread of Qt's shared
// pool taken, it still arrives at its size and colour.
TEST_F(LibraryThumbnailsTest, ALargePosterIsScaledWithoutWaitingOnQtsSharedThreads) {
    const fs::path posterURL = poster("large", QColor(30, 160, 60), {3840, 2160});
    std::optional<QImage> image;
    {
        LibraryThumbnails thumbnails(log.loaders());
        test::OccupiedSharedPool occupied;
        ASSERT_TRUE(test::OccupiedSharedPool::full());
        thumbnails.request(posterURL, std::nullopt);
        waitUntil([&] { return thumbnails.state(posterURL) != State::loading; }, 40000);
        EXPECT_FALSE(occupied.finish()) << "the poster's scaling waited on Qt's shared threads";
        image = thumbnails.request(posterURL, std::nullopt);
    }
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->size(), QSize(240, 135));
    const QColor pixel = image->pixelColor(120, 67);
    EXPECT_NEAR(pixel.red(), 30, 6);
    EXPECT_NEAR(pixel.green(), 160, 6);
    EXPECT_NEAR(pixel.blue(), 60, 6);
}

TEST_F(LibraryThumbnailsTest, AMissingOrBrokenPosterFallsBackToTheVideo) {
    LibraryThumbnails thumbnails(log.loaders());
    test::writeFile(missingPoster("broken"), "not a picture at all");
    fs::create_directory(folder / "folder.description.jpg");
    struct Case {
        std::string name;
        fs::path poster;
        std::string video;
    };
    const std::vector<Case> cases = {
        {"missing", missingPoster("missing"), "missing.mp4"},
        {"does not decode", missingPoster("broken"), "broken.mp4"},
        {"a folder", folder / "folder.description.jpg", "folder.mp4"},
    };
    int loads = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QImage> image = loaded(thumbnails, c.poster, video(c.video));
        ASSERT_TRUE(image.has_value());
        EXPECT_FALSE(image->isNull());
        EXPECT_LE(std::max(image->width(), image->height()), 240);
        EXPECT_EQ(log.videoLoads, ++loads);
    }
}

TEST_F(LibraryThumbnailsTest, AFailureIsRecordedAndNotTriedAgain) {
    LibraryThumbnails thumbnails(log.loaders());
    QSignalSpy spy(&thumbnails, &LibraryThumbnails::thumbnailLoaded);
    const fs::path unreadable = missingPoster("gone");
    const fs::path unresolved = missingPoster("unresolved");
    EXPECT_EQ(loaded(thumbnails, unreadable, folder / "gone.mp4"), std::nullopt);
    EXPECT_EQ(loaded(thumbnails, unresolved, std::nullopt), std::nullopt);
    EXPECT_EQ(thumbnails.state(unreadable), State::failed);
    EXPECT_EQ(thumbnails.state(unresolved), State::failed);
    EXPECT_EQ(log.videoLoads, 1) << "no thumbnailer without a source";
    ASSERT_EQ(spy.size(), 2);
    EXPECT_TRUE(spy[0][1].value<QImage>().isNull());

    // A poster that appears later changes nothing while this list lives.
    poster("gone", Qt::blue);
    EXPECT_EQ(thumbnails.request(unreadable, folder / "gone.mp4"), std::nullopt);
    QTest::qWait(50);
    EXPECT_EQ(log.posterReads, 2);
    EXPECT_EQ(thumbnails.state(unreadable), State::failed);
}

TEST_F(LibraryThumbnailsTest, AGeneratedPictureIsCachedForTheWholeProcess) {
    const fs::path source = video("shared.mp4");
    std::optional<QImage> first;
    {
        LibraryThumbnails thumbnails(log.loaders());
        first = loaded(thumbnails, missingPoster("one"), source);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(log.videoLoads, 1);
        // Another row of the same video.
        EXPECT_TRUE(loaded(thumbnails, missingPoster("two"), source).has_value());
        EXPECT_EQ(log.videoLoads, 1);
    }
    // A list made later (the screen built again) finds it too.
    LoadLog later;
    LibraryThumbnails thumbnails(later.loaders());
    const std::optional<QImage> again = loaded(thumbnails, missingPoster("three"), source);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(later.videoLoads, 0);
    EXPECT_EQ(*again, *first);

    // A poster beside it still wins, and the cache is not consulted for it.
    const fs::path own = poster("four", QColor(10, 10, 220));
    const std::optional<QImage> posterImage = loaded(thumbnails, own, source);
    ASSERT_TRUE(posterImage.has_value());
    EXPECT_NEAR(posterImage->pixelColor(100, 60).blue(), 220, 6);
}

// Holds every poster read at the gate, after noting which poster it is, until a pass is granted.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<fs::path> arrived; // in the order the threads took their requests
    std::size_t granted = 0;
    std::size_t passed = 0;

    void pass(const fs::path& poster) {
        std::unique_lock lock(mutex);
        arrived.push_back(poster);
        changed.notify_all();
        changed.wait(lock, [this] { return passed < granted; });
        ++passed;
    }
    // Waits until `count` reads have arrived; returns the last one.
    std::optional<fs::path> waitForArrived(std::size_t count) {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return arrived.size() >= count; })) {
            return std::nullopt;
        }
        return arrived[count - 1];
    }
    void grant(std::size_t count) {
        const std::lock_guard lock(mutex);
        granted += count;
        changed.notify_all();
    }
};

TEST_F(LibraryThumbnailsTest, ALongQueueDropsItsOldestRequestsAndServesTheNewestFirst) {
    Gate gate;
    LibraryThumbnails::Loaders loaders = log.loaders();
    loaders.readPoster = [&gate, inner = loaders.readPoster](const fs::path& poster) {
        gate.pass(poster);
        return inner(poster);
    };
    LibraryThumbnails thumbnails(loaders);
    // Opened before the threads are joined, also when a check fails on the way.
    const auto openAtEnd = qScopeGuard([&gate] { gate.grant(1000); });
    // Both threads held.
    thumbnails.request(missingPoster("busy-0"), std::nullopt);
    thumbnails.request(missingPoster("busy-1"), std::nullopt);
    ASSERT_TRUE(gate.waitForArrived(static_cast<std::size_t>(LibraryThumbnails::workerCount)));

    const std::size_t extra = 5;
    const std::size_t total = LibraryThumbnails::queueLimit + extra;
    std::vector<fs::path> rows;
    for (std::size_t i = 0; i < total; ++i) {
        rows.push_back(missingPoster("row-" + std::to_string(i)));
        thumbnails.request(rows.back(), std::nullopt);
    }
    for (std::size_t i = 0; i < total; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(thumbnails.state(rows[i]), i < extra ? State::idle : State::loading);
    }
    // A dropped row painted again asks again, as the newest, and pushes out the oldest waiting one.
    thumbnails.request(rows[0], std::nullopt);
    EXPECT_EQ(thumbnails.state(rows[0]), State::loading);
    EXPECT_EQ(thumbnails.state(rows[extra]), State::idle);

    // One read at a time: each freed thread takes the newest request.
    gate.grant(1);
    EXPECT_EQ(gate.waitForArrived(3), rows[0]);
    gate.grant(1);
    EXPECT_EQ(gate.waitForArrived(4), rows[total - 1]);
    gate.grant(1);
    EXPECT_EQ(gate.waitForArrived(5), rows[total - 2]);

    gate.grant(1000);
    ASSERT_TRUE(waitUntil([&] { return thumbnails.state(rows[extra + 1]) == State::failed; }, 10000));
    QTest::qWait(50);
    const std::lock_guard lock(gate.mutex);
    EXPECT_EQ(gate.arrived.size(), 2 + LibraryThumbnails::queueLimit);
    EXPECT_THAT(gate.arrived, testing::Not(testing::Contains(rows[extra])));
}

TEST_F(LibraryThumbnailsTest, DestroyingWhileLoadingReturnsPromptly) {
    std::atomic<int> started{0};
    std::atomic<int> stopped{0};
    LibraryThumbnails::Loaders loaders = log.loaders();
    // A thumbnailer that only ends when asked to stop.
    loaders.videoThumbnail = [&](const fs::path&, std::stop_token stop) -> std::optional<std::vector<std::uint8_t>> {
        ++started;
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        wake.wait(lock, stop, [] { return false; });
        ++stopped;
        return std::nullopt;
    };
    auto thumbnails = std::make_unique<LibraryThumbnails>(loaders);
    QSignalSpy spy(thumbnails.get(), &LibraryThumbnails::thumbnailLoaded);
    for (int i = 0; i < 5; ++i) {
        thumbnails->request(missingPoster("slow-" + std::to_string(i)), folder / "slow.mp4");
    }
    ASSERT_TRUE(waitUntil([&] { return started == LibraryThumbnails::workerCount; }));

    QElapsedTimer timer;
    timer.start();
    thumbnails.reset();
    EXPECT_LT(timer.elapsed(), 2000);
    EXPECT_EQ(stopped, LibraryThumbnails::workerCount);
    EXPECT_EQ(started, LibraryThumbnails::workerCount) << "waiting requests are dropped";
    QTest::qWait(20);
    EXPECT_EQ(spy.size(), 0);
}

TEST_F(LibraryThumbnailsTest, DestroyingDuringARealExtractionReturnsPromptly) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto thumbnails = std::make_unique<LibraryThumbnails>();
        for (int i = 0; i < 4; ++i) {
            const std::string name = "real-" + std::to_string(round) + "-" + std::to_string(i);
            thumbnails->request(missingPoster(name), video(name + ".mp4"));
        }
        QElapsedTimer timer;
        timer.start();
        thumbnails.reset();
        EXPECT_LT(timer.elapsed(), 5000);
    }
}

} // namespace
} // namespace kl
