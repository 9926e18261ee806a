#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kl {

// One owned thread that runs the tasks given to it one after another, in the order given. Destroying
// it asks the thread to stop and joins it: the running task sees its stop requested, and the tasks that
// have not started still run, in order, each handed a stop that is already requested, so that each can
// end at once (and a task that only lets go of what it holds still does). Once the queue is empty the
// thread ends; a task posted after that never runs and is destroyed with the worker.
// requestStop() asks the same without waiting, for an owner that hands the joining to another thread.
class SerialWorker {
public:
    using Task = std::function<void(std::stop_token stop)>;

    SerialWorker();
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    void post(Task task);
    // Asks the running task and the ones still to come to stop (they still run, with the stop
    // requested); returns at once.
    void requestStop();

private:
    void run(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any available_;
    std::deque<Task> tasks_;
    std::jthread thread_; // last: started once everything above exists
};

} // namespace kl
