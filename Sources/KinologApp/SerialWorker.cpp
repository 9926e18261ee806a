/*
 * Keeps the tasks in a queue under one mutex: post() appends and wakes the thread, and run() takes
 * from the front and calls the task with the lock released, so that a task may itself post
 * another.
 */
#include "KinologApp/SerialWorker.h"

namespace kl {

SerialWorker::SerialWorker() : thread_([this](std::stop_token stop) { run(stop); }) {}

SerialWorker::~SerialWorker() {
    thread_.request_stop();
    thread_.join();
}

void SerialWorker::requestStop() { thread_.request_stop(); }

void SerialWorker::post(Task task) {
    {
        const std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    available_.notify_one();
}

void SerialWorker::run(std::stop_token stop) {
    while (true) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            // After a stop the wait returns whether a task is left, so false means both stopped
            // and empty.
            if (!available_.wait(lock, stop, [this] { return !tasks_.empty(); })) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task(stop);
    }
}

} // namespace kl
