#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace fqc {

// A bounded, blocking, first-in first-out channel with one receiver and any number of
// senders. Each side notices when the other has gone: a send fails once the receiver is
// dropped, and a receive ends once every sender is dropped and the queue is empty. With a
// capacity of 0 a send waits until the receiver has taken the value.
template <class T>
class Channel {
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<T> queue;
        std::size_t capacity = 1;
        std::size_t senders = 1;
        bool receiver = true;
        std::uint64_t pushed = 0;
        std::uint64_t taken = 0;
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Sender(const Sender& other) : state_(other.state_) {
            if (state_) {
                std::lock_guard lock(state_->mutex);
                ++state_->senders;
            }
        }
        Sender(Sender&& other) noexcept = default;
        Sender& operator=(Sender other) noexcept {
            std::swap(state_, other.state_);
            return *this;
        }
        ~Sender() { close(); }

        void close() {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                --state_->senders;
            }
            state_->changed.notify_all();
            state_.reset();
        }

        // False when the receiver is gone; the value is dropped then.
        bool send(T value) {
            if (!state_) return false;
            State& s = *state_;
            std::unique_lock lock(s.mutex);
            const std::size_t room = std::max<std::size_t>(s.capacity, 1);
            s.changed.wait(lock, [&] { return !s.receiver || s.queue.size() < room; });
            if (!s.receiver) return false;
            s.queue.push_back(std::move(value));
            const std::uint64_t ticket = ++s.pushed;
            s.changed.notify_all();
            if (s.capacity == 0) {
                s.changed.wait(lock, [&] { return s.taken >= ticket || !s.receiver; });
                return s.taken >= ticket;
            }
            return true;
        }

    private:
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver other) noexcept {
            std::swap(state_, other.state_);
            return *this;
        }
        ~Receiver() { close(); }

        void close() {
            if (!state_) return;
            std::deque<T> dropped;
            {
                std::lock_guard lock(state_->mutex);
                state_->receiver = false;
                dropped.swap(state_->queue);
            }
            state_->changed.notify_all();
            state_.reset();
        }

        // Nothing once every sender has gone and the queue is empty.
        std::optional<T> receive() {
            if (!state_) return std::nullopt;
            State& s = *state_;
            std::unique_lock lock(s.mutex);
            s.changed.wait(lock, [&] { return !s.queue.empty() || s.senders == 0; });
            if (s.queue.empty()) return std::nullopt;
            T value = std::move(s.queue.front());
            s.queue.pop_front();
            ++s.taken;
            s.changed.notify_all();
            return value;
        }

    private:
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make(std::size_t capacity) {
        auto state = std::make_shared<State>();
        state->capacity = capacity;
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace fqc
