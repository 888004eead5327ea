/*
 * Drives `EncodeThread` with encode callbacks that record what they are given, checking order,
 * buffer reuse, failure reporting, stopping mid-frame, and release of held pictures. Some tests
 * block the callback on a shared future, so the encode thread stays inside one frame while the
 * test calls `stop()`.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <variant>
#include <vector>

#include "host-worker/encode_thread.hpp"

namespace {

using host_worker::Done;
using host_worker::EncodeThread;

// `std::get` throws if the error holds anything other than a `Failure`.
std::string messageOf(const host_worker::WorkerError& error) { return std::get<host_worker::Failure>(error).message; }

// Fills a buffer from the thread with one marker byte.
void pushFrame(EncodeThread& thread, std::uint8_t marker) {
    auto buffer = thread.buffer();
    ASSERT_TRUE(buffer.has_value());
    buffer->bytes.assign(1024, marker);
    // `pixels` points into the buffer's own bytes, so the address the callback records identifies
    // which recycled vector carried the frame.
    buffer->pixels = buffer->bytes;
    thread.push(std::move(*buffer));
}

TEST(EncodeThread, FramesAreEncodedInOrderInRecycledBuffers) {
    std::vector<std::uint8_t> seen;
    std::set<const std::uint8_t*> storage;
    EncodeThread thread(3, [&](const host_worker::EncodeFrame& frame) -> Done {
        seen.push_back(frame.pixels.front());
        storage.insert(frame.pixels.data());
        return {};
    });
    // Forty frames through a depth of 3 force `buffer()` to wait and hand back used buffers.
    for (std::uint8_t i = 0; i < 40; ++i) pushFrame(thread, i);
    ASSERT_TRUE(thread.finish().has_value());
    ASSERT_EQ(seen.size(), 40u);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);
    // Three frames in flight need no more than three buffers for the whole stream.
    EXPECT_LE(storage.size(), 3u);
}

TEST(EncodeThread, TheFirstFailureStopsLaterFramesAndIsReported) {
    std::vector<std::uint8_t> seen;
    EncodeThread thread(2, [&](const host_worker::EncodeFrame& frame) -> Done {
        seen.push_back(frame.pixels.front());
        // Frame 1 fails; frames after it are dropped unencoded, so "a later failure" is never
        // returned and `seen` ends as {0, 1}.
        if (frame.pixels.front() == 1) return host_worker::fail("No space left on device");
        if (frame.pixels.front() > 1) return host_worker::fail("a later failure");
        return {};
    });
    // Frames keep coming until a buffer request meets the failure.
    std::uint8_t marker = 0;
    for (;; ++marker) {
        auto buffer = thread.buffer();
        if (!buffer) {
            EXPECT_EQ(messageOf(buffer.error()), "No space left on device");
            break;
        }
        // With depth 2, at most two frames are in flight, and `buffer()` wakes once frame 1's
        // failure is recorded; the cap of 10 turns a failure that never arrives into a test
        // failure instead of an endless loop.
        ASSERT_LT(marker, 10) << "the failure never came back";
        buffer->bytes.assign(16, marker);
        buffer->pixels = buffer->bytes;
        thread.push(std::move(*buffer));
    }
    ASSERT_TRUE(thread.failure().has_value());
    EXPECT_EQ(messageOf(*thread.failure()), "No space left on device");
    const Done finished = thread.finish();
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(messageOf(finished.error()), "No space left on device");
    EXPECT_EQ(seen, (std::vector<std::uint8_t>{0, 1}));
}

TEST(EncodeThread, StopDropsTheQueuedFramesAndWaitsForTheCurrentOne) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> encoded = 0;
    std::atomic<bool> started = false;
    auto thread = std::make_unique<EncodeThread>(3, [&](const host_worker::EncodeFrame&) -> Done {
        started = true;
        released.wait();
        ++encoded;
        return {};
    });
    for (std::uint8_t i = 0; i < 3; ++i) pushFrame(*thread, i);
    while (!started) std::this_thread::yield();
    auto stopped = std::async(std::launch::async, [&] { thread->stop(); });
    // `stop()` must still be blocked joining the thread while the callback waits.
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    stopped.get();
    // Only frame 0 was encoded; frames 1 and 2 were dropped.
    EXPECT_EQ(encoded, 1);
    thread.reset();  // a second stop, from the destructor, is harmless
}

// What a frame holds (a decoded picture read where it lies) is let go once the frame is
// encoded or dropped, so the reader can reuse the picture.
TEST(EncodeThread, FramesLetGoOfWhatTheyHoldOnceEncodedOrDropped) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<bool> heldWhileEncoding;
    auto thread = std::make_unique<EncodeThread>(3, [&](const host_worker::EncodeFrame& frame) -> Done {
        heldWhileEncoding.push_back(frame.held != nullptr);
        released.wait();
        return {};
    });
    std::vector<std::weak_ptr<int>> pictures;
    for (int i = 0; i < 3; ++i) {
        auto frame = thread->buffer();
        ASSERT_TRUE(frame.has_value());
        auto picture = std::make_shared<int>(i);
        pictures.push_back(picture);
        frame->held = std::move(picture);
        thread->push(std::move(*frame));
    }
    // The comparison below uses a vector of the recorded size, so it holds whether `stop()` lands
    // before or after frame 0 starts; if every frame is dropped, the list is empty.
    auto stopped = std::async(std::launch::async, [&] { thread->stop(); });
    release.set_value();
    stopped.get();
    EXPECT_EQ(heldWhileEncoding, std::vector<bool>(heldWhileEncoding.size(), true));
    // Each picture's only owner was the frame's `held`, so expiry shows `run()` reset it for
    // encoded and dropped frames alike.
    for (const auto& picture : pictures) EXPECT_TRUE(picture.expired());
}

}  // namespace
