// The apartment a packaged verb's command lives in, as the host plays it:
// Windows runs the command in the COM surrogate (dllhost.exe), in a
// single-threaded apartment of its own, and delivers every call on it to
// that apartment's thread. The stand-in has no marshalling, so the host
// keeps one thread in a single-threaded apartment and hands it the calls
// through a queue: a call made with Call blocks its caller as a call across
// processes does; one made with Post does not, and is waited for later.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace host {

class CCommandApartment {
public:
    // Starts the thread, which enters its apartment.
    CCommandApartment();
    // Runs what is still queued, then the thread leaves its apartment and ends.
    ~CCommandApartment();
    CCommandApartment(const CCommandApartment&) = delete;
    CCommandApartment& operator=(const CCommandApartment&) = delete;

    // Whether the thread entered its apartment; calls are run either way.
    bool Entered() const { return entered_; }

    // Runs call on the apartment's thread, after what is queued before it,
    // and returns when it has run.
    void Call(const std::function<void()>& call);
    // Queues call and returns at once; the future is ready once it has run.
    std::shared_future<void> Post(std::function<void()> call);

private:
    void Run();

    std::mutex lock_;
    std::condition_variable queued_;
    std::deque<std::packaged_task<void()>> calls_;
    bool stopping_ = false;
    bool entered_ = false;
    std::promise<void> started_;
    std::thread thread_;
};

}  // namespace host
