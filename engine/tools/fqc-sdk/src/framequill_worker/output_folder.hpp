#pragma once

#include <expected>
#include <filesystem>
#include <string>

// Where a worker writes its partial files and publishes the finished movie.
namespace fqc::worker {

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
    bool taken(const std::string& name) const;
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
