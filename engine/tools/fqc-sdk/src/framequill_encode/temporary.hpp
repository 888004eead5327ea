#pragma once

#include <filesystem>
#include <utility>

namespace fqc {

// Deletes its file when dropped, unless disarmed; owns no file handle.
class Temporary {
public:
    Temporary() = default;
    explicit Temporary(std::filesystem::path path) : path_(std::move(path)) {}
    Temporary(Temporary&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    Temporary& operator=(Temporary&& other) noexcept {
        if (this != &other) {
            remove();
            path_ = std::exchange(other.path_, {});
        }
        return *this;
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary() { remove(); }

    void disarm() { path_.clear(); }
    const std::filesystem::path& path() const { return path_; }

private:
    void remove() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    std::filesystem::path path_;
};

}  // namespace fqc
