// Runs jobs one after another on a thread of its own, in the order they were
// posted. The queue is bounded: Post waits while `depth` jobs are queued or
// running, so a producer that outruns the worker is held back instead of
// piling up work. The thread starts with the first job.
#pragma once

#include <functional>
#include <memory>
#include <thread>

namespace dlm::core {

class SerialWorker {
public:
    explicit SerialWorker(int depth);
    ~SerialWorker();  // runs what is queued, then ends the thread
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    // False (and the job dropped) once abandoned.
    bool Post(std::function<void()> job);
    // Returns once a Post would not wait. For a producer that must prepare a
    // job's data before posting it and wants that data bounded too.
    void WaitForRoom();
    // Returns once every job posted so far has run.
    void WaitIdle();
    // Drops the jobs not started yet and returns at once; a job in progress
    // finishes on the thread, which then ends by itself. Such a job must own
    // (share) whatever it touches.
    void Abandon();

private:
    struct State;
    static void Run(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

} // namespace dlm::core
