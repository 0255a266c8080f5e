/*
 * Produces a recording: a plain prefix followed by separate zstd frames, one per block. Records go
 * through append or append_encoded into the compressor, which may hold output back until the block
 * ends, and what it releases goes to the Sink. write_header must come first, then appends and
 * end_block calls, then finish, which adds the end record and closes the sink. abandon drops the
 * sink instead, with no end record and no sync.
 */
#include "varnholt/record/writer.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <utility>
#include <vector>

namespace varnholt::record {

struct RecordingWriter::Impl {
    std::unique_ptr<Sink> sink;  // none once closed or abandoned
    ZSTD_CCtx* cctx = nullptr;
    std::vector<char> out;
    uint64_t written = 0;
    std::size_t block_content = 0;  // bytes appended since the last end_block

    // zstd accepts null here, which is what cctx holds if creating the context failed.
    ~Impl() { ZSTD_freeCCtx(cctx); }

    Result<void> write_all(const char* data, std::size_t size) {
        if (!sink) return make_error("the file is closed");
        if (auto r = sink->write({data, size}); !r) return r;
        // Counted after the sink accepts the bytes, so a failed write adds nothing, even if a part
        // of it got out.
        written += size;
        return {};
    }

    // Feeds `input` to the compressor with `mode` and writes whatever it produces.
    Result<void> compress(std::string_view input, ZSTD_EndDirective mode) {
        // Keeps its position across passes, while the output buffer starts empty each time because
        // its bytes are already written.
        ZSTD_inBuffer in{input.data(), input.size(), 0};
        for (;;) {
            ZSTD_outBuffer o{out.data(), out.size(), 0};
            const std::size_t left = ZSTD_compressStream2(cctx, &o, &in, mode);
            if (ZSTD_isError(left)) return make_error(fmt::format("compression failed ({})", ZSTD_getErrorName(left)));
            if (o.pos > 0) {
                if (auto r = write_all(out.data(), o.pos); !r) return r;
            }
            const bool input_done = in.pos == in.size;
            // To end a frame, consumed input is not enough: left counts what zstd still has to
            // flush, and stopping early would cut off the frame's tail with its checksum.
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
    auto sink = open_file_sink(path, overwrite);
    if (!sink) return make_error(sink.error());
    return create(std::move(*sink), compression_level);
}

Result<RecordingWriter> RecordingWriter::create(std::unique_ptr<Sink> sink, int compression_level) {
    auto impl = std::make_unique<Impl>();
    impl->sink = std::move(sink);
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
    // Counts uncompressed bytes. The limit is checked after the whole input, so one large call can
    // carry a block past it.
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
    // Avoids an empty frame when nothing was appended since the last block.
    if (impl_->block_content == 0) return {};
    impl_->block_content = 0;
    return impl_->compress({}, ZSTD_e_end);
}

Result<void> RecordingWriter::finish(std::string_view reason, Stamp stamp) {
    if (auto r = append(Kind::end, stamp, reason); !r) return r;
    // If the end record already filled the block, append has ended it and this does nothing.
    if (auto r = end_block(); !r) return r;
    if (!impl_->sink) return make_error("the file is closed");
    // The sink leaves impl_ first, so it is destroyed even if the sync fails, and later output
    // reports a closed file.
    return std::exchange(impl_->sink, nullptr)->sync_and_close();
}

void RecordingWriter::abandon() noexcept { impl_->sink.reset(); }

uint64_t RecordingWriter::bytes_written() const noexcept { return impl_->written; }

}  // namespace varnholt::record
