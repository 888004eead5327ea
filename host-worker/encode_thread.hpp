#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "host-worker/events.hpp"

namespace host_worker {

// One frame on its way to the encoder: its pixels converted into `bytes`, a buffer reused from
// frame to frame, or left where the decoder put them, readable while `held` lives.
struct EncodeFrame {
    std::vector<std::uint8_t> bytes;
    std::shared_ptr<const void> held;
    std::span<const std::uint8_t> pixels;
    std::size_t stride = 0;
};

// Encodes frames in order on a thread of its own while the caller decodes and converts the
// next ones. At most `depth` frames are in flight, and their buffers come back for reuse, so
// a steady conversion allocates no frame after the first `depth`. After the first failure the
// frames behind it are dropped unencoded and every later call reports that failure.
class EncodeThread {
public:
    using Encode = std::function<Done(const EncodeFrame&)>;

    EncodeThread(std::size_t depth, Encode encode);
    ~EncodeThread() { stop(); }
    EncodeThread(const EncodeThread&) = delete;
    EncodeThread& operator=(const EncodeThread&) = delete;

    // A frame to fill (with a used buffer when there is one: its size and bytes are whatever
    // the last frame left), waiting while `depth` frames are in flight.
    Outcome<EncodeFrame> buffer();
    // The first failure so far, without waiting.
    std::optional<WorkerError> failure();
    // Queues a frame; it is encoded after every frame queued before it, and what it holds is
    // let go as soon as it is encoded or dropped.
    void push(EncodeFrame frame);
    // Waits for every queued frame and ends the thread; the first failure, if any.
    Done finish();
    // Drops the frames not yet started and ends the thread once the current one is done.
    void stop();

private:
    void run();

    const std::size_t depth_;
    const Encode encode_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<EncodeFrame> queue_;
    std::vector<std::vector<std::uint8_t>> free_;
    std::size_t inFlight_ = 0;
    bool closing_ = false;
    bool dropping_ = false;
    std::optional<WorkerError> failure_;
    std::thread thread_;
};

}  // namespace host_worker
