#pragma once

#include <climits>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// Where a worker writes its partial files and publishes the finished movie.
namespace fqc::worker {

// The longest name of a folder's entry, in bytes.
inline constexpr std::size_t name_max = NAME_MAX;

// A hidden partial-file name: "." + the start of `name` + `tail`, where `tail` holds what
// makes the name unique. `name` is cut on a character boundary where needed so that the
// result with `companion` more bytes (a partial file named after this one) still fits
// name_max.
std::string temporary_name(std::string_view name, std::string_view tail, std::size_t companion = 0);

// Whether something holds `name` in the folder `folder_fd` (AT_FDCWD for paths), a dangling
// link included. Only "no such file" leaves it free; any other failure of the query is its
// error number, for a name that cannot be queried cannot be written either.
std::expected<bool, int> name_taken(int folder_fd, const std::filesystem::path& name);

// The output's folder, held open: its files are reached, published and removed relative to
// it, wherever it is renamed or moved meanwhile.
class OutputFolder {
public:
    // The error number when the folder cannot be opened.
    static std::expected<OutputFolder, int> open(const std::filesystem::path& path);
    OutputFolder(OutputFolder&& other) noexcept;
    OutputFolder& operator=(OutputFolder&&) = delete;
    ~OutputFolder();

    int fd() const { return fd_; }
    // A path to `name` that resolves through the held folder.
    std::filesystem::path entry(const std::string& name) const { return root_ / name; }
    std::expected<bool, int> taken(const std::filesystem::path& name) const { return name_taken(fd_, name); }
    void remove(const std::string& name) const;

private:
    OutputFolder() = default;
    int fd_ = -1;
    std::filesystem::path root_;
};

// Gives `temporary` the name `output` in the folder `folder_fd` (AT_FDCWD for paths), never
// replacing a file that holds it, and removes the temporary name either way. 0 or the error
// number.
int publish_without_replacing(int folder_fd, const std::string& temporary, const std::string& output);

}  // namespace fqc::worker
