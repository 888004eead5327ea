#pragma once

// Byte buffers that outlive a call, so encoders do not allocate and fault in a frame-sized
// scratch area for every frame. A call borrows a buffer for as long as it runs and no two
// borrowers ever hold the same one: unlike a thread's own buffer, this holds when a thread
// waiting inside a parallel loop picks up another frame's work.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace fqc {

class BufferPool {
public:
    using Buffer = std::vector<std::uint8_t>;

    // Gives its buffer back to the pool when it goes.
    class Loan {
    public:
        Loan(BufferPool& pool, std::unique_ptr<Buffer> buffer) : pool_(&pool), buffer_(std::move(buffer)) {}
        Loan(Loan&&) = delete;
        ~Loan() { pool_->give_back(std::move(buffer_)); }
        Buffer& operator*() const { return *buffer_; }
        Buffer* operator->() const { return buffer_.get(); }

    private:
        BufferPool* pool_;
        std::unique_ptr<Buffer> buffer_;
    };

    // A buffer of some earlier size and contents, or a new empty one.
    Loan borrow() {
        std::unique_ptr<Buffer> buffer;
        {
            const std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                buffer = std::move(free_.back());
                free_.pop_back();
            }
        }
        if (!buffer) buffer = std::make_unique<Buffer>();
        return Loan(*this, std::move(buffer));
    }

private:
    void give_back(std::unique_ptr<Buffer> buffer) {
        const std::lock_guard lock(mutex_);
        free_.push_back(std::move(buffer));
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<Buffer>> free_;
};

}  // namespace fqc
