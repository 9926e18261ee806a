#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace kl {

// Runs blocks one at a time, in the order their callers arrived, each on its caller's thread.
class SerialQueue {
public:
    explicit SerialQueue(std::string label) : label_(std::move(label)) {}
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    // Waits until every block that arrived earlier has run, then runs `block` and returns its
    // result or passes on its exception. A block must not call sync on its own queue again.
    template <class Block>
    std::invoke_result_t<Block&> sync(Block&& block) {
        const Turn turn(*this);
        return block();
    }

private:
    class Turn {
    public:
        explicit Turn(SerialQueue& queue) : queue_(queue) { queue_.enter(); }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { queue_.leave(); }

    private:
        SerialQueue& queue_;
    };

    void enter();
    void leave();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable turnChanged_;
    std::uint64_t nextTicket_ = 0;
    std::uint64_t nowServing_ = 0;
};

// The process-wide map from a file's path to its serial queue. Entries are only ever added; a path
// keeps its queue for the life of the process.
class FileLockRegistry {
public:
    static FileLockRegistry& shared();

    // The queue of the file, created on the first request and labelled "io.kinolog.filelock."
    // followed by the key: the absolute path with "." and ".." segments resolved (symbolic links are
    // not resolved).
    SerialQueue& queue(const std::filesystem::path& fileURL);

    static std::string key(const std::filesystem::path& fileURL);

private:
    std::mutex lock_;
    std::unordered_map<std::string, std::unique_ptr<SerialQueue>> queues_;
};

// Serialises read-modify-write cycles on one file among all the objects of this process that
// address it. Other processes are not held off.
namespace FileLock {

// Runs `block` on the calling thread once every block queued earlier for the same file has run,
// and returns its result; an exception thrown by the block reaches the caller unchanged.
template <class Block>
std::invoke_result_t<Block&> sync(const std::filesystem::path& fileURL, Block&& block) {
    return FileLockRegistry::shared().queue(fileURL).sync(std::forward<Block>(block));
}

} // namespace FileLock

} // namespace kl
