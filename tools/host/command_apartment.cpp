/*
 * Runs queued calls in order on one thread that has entered a COM single-threaded apartment. Post
 * wraps a call in a packaged_task, adds it under lock_ and wakes Run, which takes tasks from the
 * front. Call waits on the future from Post, so making it from inside a queued call would block
 * the very thread that has to run it.
 */
#include "tools/host/command_apartment.h"

#include "platform/win32.h"

namespace host {

CCommandApartment::CCommandApartment() {
    std::future<void> started = started_.get_future();
    thread_ = std::thread([this] { Run(); });
    started.wait();
}

CCommandApartment::~CCommandApartment() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    queued_.notify_one();
    thread_.join();
}

void CCommandApartment::Call(const std::function<void()>& call) {
    Post(call).wait();
}

std::shared_future<void> CCommandApartment::Post(std::function<void()> call) {
    std::packaged_task<void()> task(std::move(call));
    std::shared_future<void> done = task.get_future().share();
    {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.push_back(std::move(task));
    }
    queued_.notify_one();
    return done;
}

void CCommandApartment::Run() {
    entered_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    started_.set_value();
    for (;;) {
        std::packaged_task<void()> task;
        {
            std::unique_lock<std::mutex> guard(lock_);
            queued_.wait(guard, [this] { return stopping_ || !calls_.empty(); });
            // The wait ends with an empty queue only once stopping_ is set, so calls queued
            // earlier still run.
            if (calls_.empty()) break;
            task = std::move(calls_.front());
            calls_.pop_front();
        }
        task();
    }
    if (entered_) CoUninitialize();
}

}  // namespace host
