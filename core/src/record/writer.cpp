#include "varnholt/record/writer.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <vector>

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

struct RecordingWriter::Impl {
    int fd = -1;
    ZSTD_CCtx* cctx = nullptr;
    std::vector<char> out;
    uint64_t written = 0;
    std::size_t block_content = 0;  // bytes appended since the last end_block

    ~Impl() {
        close_fd();
        ZSTD_freeCCtx(cctx);
    }

    void close_fd() noexcept {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    Result<void> write_all(const char* data, std::size_t size) {
        if (fd < 0) return make_error("the file is closed");
        while (size > 0) {
            const ssize_t n = ::write(fd, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                return make_error(describe_errno(errno));
            }
            if (n == 0) return make_error(describe_errno(ENOSPC));
            data += n;
            size -= static_cast<std::size_t>(n);
            written += static_cast<uint64_t>(n);
        }
        return {};
    }

    // Feeds `input` to the compressor with `mode` and writes whatever it produces.
    Result<void> compress(std::string_view input, ZSTD_EndDirective mode) {
        ZSTD_inBuffer in{input.data(), input.size(), 0};
        for (;;) {
            ZSTD_outBuffer o{out.data(), out.size(), 0};
            const std::size_t left = ZSTD_compressStream2(cctx, &o, &in, mode);
            if (ZSTD_isError(left)) return make_error(fmt::format("compression failed ({})", ZSTD_getErrorName(left)));
            if (o.pos > 0) {
                if (auto r = write_all(out.data(), o.pos); !r) return r;
            }
            const bool input_done = in.pos == in.size;
            if (mode == ZSTD_e_continue ? input_done : (input_done && left == 0)) return {};
        }
    }
};

RecordingWriter::RecordingWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RecordingWriter::RecordingWriter(RecordingWriter&&) noexcept = default;
RecordingWriter& RecordingWriter::operator=(RecordingWriter&&) noexcept = default;
RecordingWriter::~RecordingWriter() = default;

Result<RecordingWriter> RecordingWriter::create(const std::filesystem::path& path, bool overwrite,
                                                int compression_level) {
    auto impl = std::make_unique<Impl>();
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
    impl->fd = ::open(path.c_str(), flags, 0644);
    if (impl->fd < 0) return make_error(describe_errno(errno));
    impl->cctx = ZSTD_createCCtx();
    if (impl->cctx == nullptr) return make_error("out of memory for the compressor");
    ZSTD_CCtx_setParameter(impl->cctx, ZSTD_c_compressionLevel, compression_level);
    // Each block carries a checksum, so a reader never hands out damaged records.
    ZSTD_CCtx_setParameter(impl->cctx, ZSTD_c_checksumFlag, 1);
    impl->out.resize(ZSTD_CStreamOutSize());
    return RecordingWriter(std::move(impl));
}

Result<void> RecordingWriter::write_header(const Header& header) {
    const std::string prefix = encode_prefix(header);
    return impl_->write_all(prefix.data(), prefix.size());
}

Result<void> RecordingWriter::append_encoded(std::string_view records) {
    if (records.empty()) return {};
    if (auto r = impl_->compress(records, ZSTD_e_continue); !r) return r;
    impl_->block_content += records.size();
    // Blocks end at record boundaries: `records` holds whole records.
    if (impl_->block_content >= writer_block_content) return end_block();
    return {};
}

Result<void> RecordingWriter::append(Kind kind, Stamp stamp, std::string_view body) {
    if (body.size() > max_body_size) return make_error("a message is too large to record");
    return append_encoded(encode_record(kind, stamp, body));
}

Result<void> RecordingWriter::end_block() {
    if (impl_->block_content == 0) return {};
    impl_->block_content = 0;
    return impl_->compress({}, ZSTD_e_end);
}

Result<void> RecordingWriter::finish(std::string_view reason, Stamp stamp) {
    if (auto r = append(Kind::end, stamp, reason); !r) return r;
    if (auto r = end_block(); !r) return r;
    // Once at the end: the closed file survives a power cut; the per-second blocks
    // only need to survive the process.
    if (::fdatasync(impl_->fd) != 0 && errno != EINVAL && errno != EROFS) {
        return make_error(describe_errno(errno));
    }
    const int fd = std::exchange(impl_->fd, -1);
    if (::close(fd) != 0 && errno != EINTR) return make_error(describe_errno(errno));
    return {};
}

void RecordingWriter::abandon() noexcept { impl_->close_fd(); }

uint64_t RecordingWriter::bytes_written() const noexcept { return impl_->written; }

}  // namespace varnholt::record
