/*
 * Encodes queued frames on a worker thread while the caller prepares the next ones; `mutex_`
 * guards the queue, the free buffers, `inFlight_` and the flags, and `changed_` is notified after
 * every change to them. The caller takes a frame from `buffer()`, fills it and hands it to
 * `push()`; `run()` pops it, encodes or skips it, then returns its bytes to `free_` and counts
 * `inFlight_` down, which wakes a waiting `buffer()`. `finish()` drains the queue, `stop()`
 * discards it, and the destructor calls `stop()`.
 */
#include "host-worker/encode_thread.hpp"

#include <utility>

namespace host_worker {

// A depth of 0 becomes 1 so `buffer()` can ever return; `thread_` is the last member, so the
// thread starts only after every other member is initialized.
EncodeThread::EncodeThread(std::size_t depth, Encode encode)
    : depth_(depth == 0 ? 1 : depth), encode_(std::move(encode)), thread_([this] { run(); }) {}

Outcome<EncodeFrame> EncodeThread::buffer() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return failure_ || inFlight_ < depth_; });
    if (failure_) return std::unexpected(*failure_);
    EncodeFrame frame;
    if (!free_.empty()) {
        frame.bytes = std::move(free_.back());
        free_.pop_back();
    }
    return frame;
}

std::optional<WorkerError> EncodeThread::failure() {
    std::lock_guard lock(mutex_);
    return failure_;
}

void EncodeThread::push(EncodeFrame frame) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(frame));
        ++inFlight_;
    }
    changed_.notify_all();
}

Done EncodeThread::finish() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    return {};
}

void EncodeThread::stop() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        dropping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void EncodeThread::run() {
    for (;;) {
        EncodeFrame frame;
        bool skip = false;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !queue_.empty() || closing_; });
            // The thread ends only once the queue is empty and closing is set, so `finish()` still
            // sees every frame queued before it encoded.
            if (queue_.empty()) return;
            frame = std::move(queue_.front());
            queue_.pop_front();
            skip = failure_ || dropping_;
        }
        // A skipped frame is still recycled and counted down below, so a caller blocked in
        // `buffer()` wakes and meets `failure_`.
        Done encoded = skip ? Done{} : encode_(frame);
        // The held picture is released before taking the lock, whether the frame was encoded or
        // skipped.
        frame.held.reset();
        {
            std::lock_guard lock(mutex_);
            // Only the first failure is kept; later ones cannot replace it.
            if (!encoded && !failure_) failure_ = encoded.error();
            free_.push_back(std::move(frame.bytes));
            --inFlight_;
        }
        changed_.notify_all();
    }
}

}  // namespace host_worker
