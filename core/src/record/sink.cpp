/*
 * Writes bytes to a POSIX file descriptor and turns system call failures into short readable
 * reasons. open_file_sink opens the descriptor and hands it to a FileSink, which owns it from then
 * on. sync_and_close ends the file for good; afterwards both it and write return an error.
 * Destroying the sink without that call closes the descriptor but forces nothing to disk.
 */
#include "varnholt/record/sink.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace varnholt::record {

std::string describe_errno(int error) {
    switch (error) {
        case ENOSPC: return "the disk is full";
        case EDQUOT: return "the disk quota is used up";
        case EIO: return "the disk reported an error";
        case EROFS: return "the disk is read-only";
        case EACCES:
        case EPERM: return "permission denied";
        case EEXIST: return "the file already exists";
        case ENOENT: return "its folder does not exist";
        case ENOTDIR: return "a part of the path is not a folder";
        case EISDIR: return "it is a folder";
        case EFBIG: return "the file is too large for the disk";
        default: return std::strerror(error);
    }
}

namespace {

class FileSink final : public Sink {
public:
    explicit FileSink(int fd) : fd_(fd) {}
    ~FileSink() override {
        if (fd_ >= 0) ::close(fd_);
    }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    Result<void> write(std::string_view bytes) override {
        if (fd_ < 0) return make_error("the file is closed");
        const char* data = bytes.data();
        std::size_t size = bytes.size();
        // write may take only a part: of 100 bytes it may accept 60, and the next pass sends the
        // other 40.
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                return make_error(describe_errno(errno));
            }
            // Neither progress nor an error would repeat this loop forever, so it is reported as a
            // full disk.
            if (n == 0) return make_error(describe_errno(ENOSPC));
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return {};
    }

    Result<void> sync_and_close() override {
        if (fd_ < 0) return make_error("the file is closed");
        // Once at the end: the closed file survives a power cut; the per-second
        // blocks only need to survive the process.
        if (::fdatasync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
            return make_error(describe_errno(errno));
        }
        // Cleared before close, so the destructor cannot close the same number again after another
        // open has reused it.
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0 && errno != EINTR) return make_error(describe_errno(errno));
        return {};
    }

private:
    int fd_;
};

}  // namespace

Result<std::unique_ptr<Sink>> open_file_sink(const std::filesystem::path& path, bool overwrite) {
    // O_EXCL makes an existing file fail with EEXIST; O_TRUNC empties it as soon as it is opened.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return make_error(describe_errno(errno));
    return std::unique_ptr<Sink>(std::make_unique<FileSink>(fd));
}

}  // namespace varnholt::record
