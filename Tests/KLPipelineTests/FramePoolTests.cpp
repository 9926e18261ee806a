#include "KLPipeline/FramePool.h"

#include "KLFrames/FrameExtractor.h"
#include "KLFrames/OnScreenTextExtractor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace kl {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The threads of this process.
std::size_t threadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

bool isOpenMPVariable(std::string_view entry) { return entry.starts_with("OMP_") || entry.starts_with("GOMP_"); }

bool openMPVariablesSet() {
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (isOpenMPVariable(*entry)) {
            return true;
        }
    }
    return false;
}

// Runs this test program again with only `test` selected and no OpenMP variable in its environment;
// returns its exit status (-1 when it could not be started or did not exit).
int runAloneWithoutOpenMPVariables(const std::string& test) {
    std::vector<char*> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!isOpenMPVariable(*entry)) {
            environment.push_back(*entry);
        }
    }
    environment.push_back(nullptr);
    std::string program = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=" + test;
    std::vector<char*> arguments{program.data(), filter.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, arguments.data(), environment.data()) != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ExtractedFrame middleFrame(const std::string& fixture) {
    SamplingConfig config;
    config.strategy = SamplingStrategy::evenDistribution;
    config.evenFrameCount = 3;
    return FrameExtractor().extract(fs::path(KINOLOG_FIXTURE_DIR) / fixture, config).frames.at(1);
}

// Tesseract runs parts of a recognition on OpenMP teams of its own size. The pool already runs one
// recognition per thread, so each must stay on its pool thread whatever the OpenMP variables of the
// environment say, and without any of them.
TEST(FramePool, TextRecognitionsStayOnThePoolThreads) {
    if (openMPVariablesSet()) {
        // The OpenMP runtime reads its variables when it loads: look in a process that has none.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        EXPECT_EQ(runAloneWithoutOpenMPVariables(std::string(info->test_suite_name()) + "." + info->name()), 0);
        return;
    }
    const auto jpeg = middleFrame("text.mp4").jpegData;
    const OnScreenTextExtractor extractor(0.4f);
    constexpr std::size_t poolThreads = 4;
    constexpr std::size_t perThread = 3;
    std::vector<std::vector<std::string>> results(poolThreads * perThread);
    std::atomic<std::size_t> finished{0};
    const std::size_t before = threadCount();
    std::size_t most = before;
    {
        FramePool pool(poolThreads);
        FramePool::Batch batch(pool, {});
        for (auto& result : results) {
            batch.add([&] {
                try {
                    result = extractor.recognize(jpeg);
                } catch (const std::exception& error) {
                    result = {error.what()};
                }
                ++finished;
            });
        }
        while (finished < results.size()) {
            most = std::max(most, threadCount());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        batch.wait();
    }
    EXPECT_LE(most, before + poolThreads + 2) << "threads before the pool: " << before;
    for (const auto& lines : results) {
        EXPECT_THAT(lines, Contains(HasSubstr("KINOLOG TEST 42")));
    }
}

// A batch's heavy items go before its own light ones, never before an earlier batch's: one run's
// face detections do not wait behind the text recognitions of every run that came after it.
TEST(FramePool, HeavyItemsOvertakeOnlyTheLightItemsOfTheirOwnBatch) {
    std::mutex mutex;
    std::vector<std::string> order;
    const auto noting = [&](std::string name) {
        return [&, name] {
            const std::lock_guard lock(mutex);
            order.push_back(name);
        };
    };
    FramePool pool(1);
    std::promise<void> queued;
    FramePool::Batch busy(pool, {});
    busy.add([ready = queued.get_future().share()] { ready.wait(); }); // holds the one thread
    FramePool::Batch first(pool, {});
    FramePool::Batch second(pool, {});
    first.add(noting("first light"), FramePool::Weight::light);
    second.add(noting("second heavy"), FramePool::Weight::heavy);
    second.add(noting("second light"), FramePool::Weight::light);
    first.add(noting("first heavy"), FramePool::Weight::heavy);
    second.add(noting("second heavy again"), FramePool::Weight::heavy);
    queued.set_value();
    first.wait();
    second.wait();
    EXPECT_THAT(order, ElementsAre("first heavy", "first light", "second heavy", "second heavy again", "second light"));
}

} // namespace
} // namespace kl
