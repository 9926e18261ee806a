#pragma once

#include "Support/TemporaryFolder.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kl::test {

// A named pipe that nothing writes to: a plain open of it for reading waits for a writer for good.
// It stands in for one handed over as a video, to show that code never opens it that way. release()
// frees every open that waits on it, and puts an empty file in its place for any later one, so that
// a test of code that does wait fails instead of hanging; the destructor releases too.
class NamedPipe {
public:
    explicit NamedPipe(std::filesystem::path path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) {
            throw std::runtime_error("mkfifo " + path_.string() + ": " + std::strerror(errno));
        }
    }
    ~NamedPipe() { release(); }
    NamedPipe(const NamedPipe&) = delete;
    NamedPipe& operator=(const NamedPipe&) = delete;

    const std::filesystem::path& path() const { return path_; }

    void release() {
        if (released_) {
            return;
        }
        released_ = true;
        // Open for reading and writing, which never waits, and wakes every open that waits for a
        // writer; once it is closed, their reads find the end of the stream.
        const int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        const std::filesystem::path spare = path_.string() + ".released";
        writeFile(spare, "");
        std::error_code ignored;
        std::filesystem::rename(spare, path_, ignored);
        if (fd >= 0) {
            ::close(fd);
        }
    }

private:
    std::filesystem::path path_;
    bool released_ = false;
};

// Runs `work` on a thread of its own and gives it `limit` to end; its error, if any, is rethrown.
// When it is still running then, its stop token is triggered and the pipe released, so that it ends
// anyway, and the result is false. A safety net for tests of code that must not wait on the pipe.
inline bool endsWithin(std::chrono::seconds limit, NamedPipe& pipe, const std::function<void(std::stop_token)>& work) {
    std::promise<void> finished;
    std::future<void> ended = finished.get_future();
    std::jthread thread([&](std::stop_token stop) {
        try {
            work(stop);
            finished.set_value();
        } catch (...) {
            finished.set_exception(std::current_exception());
        }
    });
    if (ended.wait_for(limit) == std::future_status::ready) {
        ended.get();
        return true;
    }
    thread.request_stop();
    pipe.release();
    return false;
}

} // namespace kl::test
