#include "framequill_worker/output_folder.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "framequill_bytes/utf8.hpp"

namespace fqc::worker {

std::expected<OutputFolder, int> OutputFolder::open(const std::filesystem::path& path) {
    const std::filesystem::path folder = path.empty() ? std::filesystem::path(".") : path;
    OutputFolder opened;
    opened.fd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (opened.fd_ < 0) return std::unexpected(errno);
    // Paths through /proc reach the held folder wherever it is now; without /proc they fall
    // back to the name it had.
    const std::filesystem::path held = "/proc/self/fd/" + std::to_string(opened.fd_);
    struct stat by_path {}, by_fd {};
    const bool reachable = ::stat(held.c_str(), &by_path) == 0 && ::fstat(opened.fd_, &by_fd) == 0 &&
                           by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino;
    opened.root_ = reachable ? held : folder;
    return opened;
}

OutputFolder::OutputFolder(OutputFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), root_(std::move(other.root_)) {}

OutputFolder::~OutputFolder() {
    if (fd_ >= 0) ::close(fd_);
}

std::string temporary_name(std::string_view name, std::string_view tail, std::size_t companion) {
    const std::size_t fixed = 1 + tail.size() + companion;
    const std::size_t room = fixed < name_max ? name_max - fixed : 0;
    return "." + std::string(utf8_prefix(name, room)) + std::string(tail);
}

std::expected<bool, int> name_taken(int folder_fd, const std::filesystem::path& name) {
    struct stat st;
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(errno);
}

void OutputFolder::remove(const std::string& name) const { ::unlinkat(fd_, name.c_str(), 0); }

int publish_without_replacing(int folder_fd, const std::string& temporary, const std::string& output) {
    int failure = 0;
    if (::linkat(folder_fd, temporary.c_str(), folder_fd, output.c_str(), 0) != 0) {
        failure = errno;
        // FAT-like mounts refuse hard links; an exclusive rename never replaces either.
        if ((failure == EPERM || failure == ENOTSUP || failure == EOPNOTSUPP || failure == EXDEV) &&
            ::renameat2(folder_fd, temporary.c_str(), folder_fd, output.c_str(), RENAME_NOREPLACE) == 0)
            failure = 0;
    }
    ::unlinkat(folder_fd, temporary.c_str(), 0);
    return failure;
}

}  // namespace fqc::worker
