/*
 * Reads a recording back from a file or from memory. Input passes from `in` through zstd into
 * `block`, one whole frame at a time, and records are parsed out of that block only once its
 * checksum has been verified. The header comes first and is not compressed, so opening a reader
 * parses it before any frame is touched. Callers then take single records with next(), or whole
 * blocks with next_records(), and both advance the same position. The first failure, cut or
 * regular end is kept in `state`, and later calls return it again.
 */
#include "varnholt/record/reader.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace varnholt::record {

namespace {

// Frame magic and descriptor (RFC 8878, 3.1.1): every block the writer makes is a
// zstd frame with a content checksum.
constexpr uint32_t zstd_magic = 0xFD2FB528u;
constexpr unsigned char checksum_flag = 0x04;
// 16 MiB of decoder window at most: the writer's level needs 2 MiB; a file asking
// for more is not ours and must not make us allocate it.
constexpr int window_log_max = 24;
constexpr std::size_t read_chunk = 64 * 1024;

struct FileCloser {
    void operator()(std::FILE* f) const noexcept {
        if (f) std::fclose(f);
    }
};

}  // namespace

// Three positions are kept apart: `file_pos` in the compressed file, `block_stream_offset` in the
// unpacked record stream, and `block_pos` inside the current block. Messages quote the first two,
// so each must move exactly with the bytes it counts.
struct RecordingReader::Impl {
    // Input: a file or bytes in memory.
    std::unique_ptr<std::FILE, FileCloser> file;
    std::string_view memory;
    std::size_t memory_pos = 0;
    std::string label;  // how messages name the input

    std::vector<char> in;  // compressed bytes not yet handed to zstd: in[in_pos, in_end)
    std::size_t in_pos = 0;
    std::size_t in_end = 0;
    bool eof = false;
    uint64_t file_pos = 0;  // file offset of in[in_pos]

    Header header;
    ZSTD_DCtx* dctx = nullptr;
    std::vector<char> out;     // zstd's output chunk
    std::string block;         // the current verified block's content
    std::size_t block_pos = 0;
    uint64_t block_stream_offset = 0;  // record-stream offset of block[0]
    uint64_t block_file_offset = 0;    // file offset where the block's frame starts

    // `record` means reading may go on; every other value is final.
    ReadStatus state = ReadStatus::record;
    // Holds the text of the failure or cut, or, once the end record was read, that record's text.
    std::string message;
    uint64_t records = 0;
    bool saw_end = false;

    // Also runs when opening failed early; zstd accepts a null context here.
    ~Impl() { ZSTD_freeDCtx(dctx); }

    std::size_t available() const { return in_end - in_pos; }

    // Reads more input; false at the end of the input (or a read error, in message).
    bool fill() {
        if (eof) return false;
        if (in_pos > 0) {
            // Moves the unread bytes to the front so the buffer does not grow with the file.
            // Pointers into `in` taken before a fill() are invalid after it; `file_pos` stays,
            // because the first unread byte is still the same one.
            std::memmove(in.data(), in.data() + in_pos, in_end - in_pos);
            in_end -= in_pos;
            in_pos = 0;
        }
        if (in.size() - in_end < read_chunk) in.resize(in_end + read_chunk);
        std::size_t n = 0;
        if (file) {
            n = std::fread(in.data() + in_end, 1, read_chunk, file.get());
            // A zero count is either the end or an error, and only ferror tells them apart. Bytes
            // that arrived before an error are handed on first.
            if (n == 0 && std::ferror(file.get())) {
                fail(fmt::format("reading failed at file byte {} ({})", file_pos + available(), std::strerror(errno)));
                eof = true;
                return false;
            }
        } else {
            n = std::min(read_chunk, memory.size() - memory_pos);
            std::memcpy(in.data() + in_end, memory.data() + memory_pos, n);
            memory_pos += n;
        }
        if (n == 0) {
            eof = true;
            return false;
        }
        in_end += n;
        return true;
    }

    // The only place where `in_pos` and `file_pos` advance, which keeps them in step.
    void consume(std::size_t n) {
        in_pos += n;
        file_pos += n;
    }

    // Only the first problem is kept: a follow-up failure cannot replace the message that names
    // the cause.
    ReadStatus fail(std::string text) {
        if (state == ReadStatus::record) {
            state = ReadStatus::error;
            message = label + ": " + std::move(text);
        }
        return state;
    }

    // Like fail(), but for input that ends too early, so a caller can tell an unfinished recording
    // from a damaged one.
    ReadStatus cut_short(std::string text) {
        if (state == ReadStatus::record) {
            state = ReadStatus::truncated;
            message = label + ": " + std::move(text);
        }
        return state;
    }

    // Parses again from the start of the input after each fill() until the header is complete.
    // Only its own bytes are consumed; what was read beyond them is the start of the first block.
    Result<void> read_header() {
        for (;;) {
            const auto parse = parse_prefix(std::string_view(in.data() + in_pos, available()));
            if (parse.status == ParseStatus::complete) {
                header = parse.header;
                consume(parse.consumed);
                return {};
            }
            if (parse.status == ParseStatus::bad) return make_error(label + ": " + parse.error);
            if (available() > prefix_size + max_header_size) return make_error(label + ": the header is too long");
            if (!fill()) {
                if (state == ReadStatus::error) return make_error(message);
                return make_error(fmt::format("{}: the file ends inside its header (after {} bytes)", label,
                                              file_pos + available()));
            }
        }
    }

    // Decodes the next frame into `block`. False when there is none (state says why).
    bool next_block() {
        // Moves past the old block before dropping it: 300 bytes at stream offset 1000 put the
        // next block at 1300. After next_records() the block is empty and its size already
        // counted, so this adds nothing.
        block_stream_offset += block.size();
        block.clear();
        block_pos = 0;
        block_file_offset = file_pos;
        if (saw_end) {
            // The end record must be the last thing in the file, so even one more byte is an
            // error. fill() can also return false for a read error, which is why the state is
            // checked again before it becomes `end`.
            if (available() > 0 || fill()) {
                fail(fmt::format("file byte {}: data after the end of the recording", file_pos));
            } else if (state == ReadStatus::record) {
                state = ReadStatus::end;
            }
            return false;
        }
        // The frame's first bytes: magic and descriptor.
        while (available() < 5) {
            if (!fill()) {
                if (state != ReadStatus::record) return false;
                // No bytes left means the file stops cleanly between two blocks; one to four bytes
                // mean it stops inside a frame. Both count as truncated, with different messages.
                if (available() == 0) {
                    cut_short(fmt::format("the recording stops at file byte {} without its end (its writer was "
                                          "stopped before closing it); {} records were read",
                                          file_pos, records));
                    return false;
                }
                cut_short(fmt::format("the recording stops inside a block at file byte {}; {} records were read",
                                      block_file_offset, records));
                return false;
            }
        }
        const auto* p = reinterpret_cast<const unsigned char*>(in.data() + in_pos);
        const uint32_t m = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
        if (m != zstd_magic) {
            fail(fmt::format("file byte {}: damaged data (no block starts here)", file_pos));
            return false;
        }
        // Insisting on the flag is what makes a finished frame below a verified one.
        if ((p[4] & checksum_flag) == 0) {
            fail(fmt::format("file byte {}: damaged data (a block without its checksum)", file_pos));
            return false;
        }
        // Clears what an earlier frame left in the context but keeps its parameters, so the window
        // limit set at opening stays in force.
        ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
        for (;;) {
            if (available() == 0 && !fill()) {
                if (state != ReadStatus::record) return false;
                cut_short(fmt::format("the recording stops inside the block at file byte {} (file ends at byte {}); "
                                      "{} records were read",
                                      block_file_offset, file_pos, records));
                return false;
            }
            // Offers all buffered input, but zstd stops at the end of the frame. Consuming only
            // zin.pos leaves the next frame's bytes in place.
            ZSTD_inBuffer zin{in.data() + in_pos, available(), 0};
            ZSTD_outBuffer zout{out.data(), out.size(), 0};
            const std::size_t ret = ZSTD_decompressStream(dctx, &zout, &zin);
            consume(zin.pos);
            if (ZSTD_isError(ret)) {
                fail(fmt::format("damaged data in the block at file byte {} (found at file byte {}: {})",
                                 block_file_offset, file_pos, ZSTD_getErrorName(ret)));
                return false;
            }
            // Tested before appending, so a small frame that unpacks to a huge size cannot grow
            // `block` past the limit.
            if (block.size() + zout.pos > max_block_content) {
                fail(fmt::format("the block at file byte {} holds more than {} bytes", block_file_offset,
                                 max_block_content));
                return false;
            }
            block.append(out.data(), zout.pos);
            if (ret == 0) {
                // Frame complete and its checksum verified.
                if (block.empty()) {
                    fail(fmt::format("file byte {}: an empty block", block_file_offset));
                    return false;
                }
                return true;
            }
        }
    }

    // Reads the record at `pos` of `bytes`, a block whose first byte is at `base` in
    // the record stream, into `rec`. Its size, or 0 when it is bad (state says why).
    std::size_t take(std::string_view bytes, std::size_t pos, uint64_t base, Record& rec) {
        const uint64_t offset = base + pos;
        // After the end record the short way is skipped, so that a further record reaches the
        // check below instead of being returned.
        if (!saw_end) {
            if (const std::size_t n = read_plain_record(bytes.substr(pos), rec); n > 0) {
                rec.offset = offset;
                ++records;
                return n;
            }
        }
        auto parse = parse_record(bytes.substr(pos));
        if (parse.status == ParseStatus::complete) {
            if (saw_end) {
                fail(fmt::format("record at stream offset {} (block at file byte {}): a record after the end of the "
                                 "recording",
                                 offset, block_file_offset));
                return 0;
            }
            rec = parse.record;
            rec.offset = offset;
            ++records;
            // The end record is itself delivered as a record and counted; ReadStatus::end comes on
            // the call after it.
            if (rec.kind == Kind::end) {
                saw_end = true;
                message = std::string(rec.text);
            }
            return parse.consumed;
        }
        if (parse.status == ParseStatus::bad) {
            fail(fmt::format("record at stream offset {} (block at file byte {}): {}", offset, block_file_offset,
                             parse.error));
        } else {
            // Records do not run over from one block to the next, so missing bytes are damage here
            // and not a reason to read more.
            fail(fmt::format("record at stream offset {} (block at file byte {}): cut at the end of its block",
                             offset, block_file_offset));
        }
        return 0;
    }

    // True with a block that has records left, else false with the state set.
    bool block_with_records() {
        while (state == ReadStatus::record) {
            if (block_pos < block.size()) return true;
            if (!next_block()) break;
        }
        return false;
    }

    // What parse_record puts into body and text points into `block`, so it holds only until a
    // later call loads another block.
    ReadStatus next(Record& rec) {
        if (!block_with_records()) return state;
        const std::size_t n = take(block, block_pos, block_stream_offset, rec);
        if (n == 0) return state;
        block_pos += n;
        return ReadStatus::record;
    }
};

// Defined here because destroying or moving the unique_ptr needs Impl as a complete type.
RecordingReader::RecordingReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RecordingReader::RecordingReader(RecordingReader&&) noexcept = default;
RecordingReader& RecordingReader::operator=(RecordingReader&&) noexcept = default;
RecordingReader::~RecordingReader() = default;

namespace {

// Shared by both ways of opening; the label and the input must be set beforehand. On an error the
// Impl is destroyed on return, which closes the file and frees the context.
Result<RecordingReader> finish_open(std::unique_ptr<RecordingReader::Impl> impl) {
    impl->dctx = ZSTD_createDCtx();
    if (impl->dctx == nullptr) return make_error(impl->label + ": out of memory for the decompressor");
    ZSTD_DCtx_setParameter(impl->dctx, ZSTD_d_windowLogMax, window_log_max);
    // The size zstd recommends: room for at least one full decompressed block per call.
    impl->out.resize(ZSTD_DStreamOutSize());
    if (auto r = impl->read_header(); !r) return make_error(r.error());
    return RecordingReader::from_impl(std::move(impl));
}

}  // namespace

Result<RecordingReader> RecordingReader::open(const std::filesystem::path& path) {
    auto impl = std::make_unique<Impl>();
    impl->label = path.string();
    // The "e" asks for close-on-exec, so child programs do not inherit the file.
    impl->file.reset(std::fopen(path.c_str(), "rbe"));
    if (!impl->file) return make_error(fmt::format("{}: cannot open it ({})", impl->label, std::strerror(errno)));
    return finish_open(std::move(impl));
}

// The bytes are not copied: they must stay valid and unchanged for as long as the reader reads
// from them.
Result<RecordingReader> RecordingReader::from_memory(std::string_view bytes) {
    auto impl = std::make_unique<Impl>();
    impl->label = "recording";
    impl->memory = bytes;
    return finish_open(std::move(impl));
}

// Hands over the current block without copying and checks its records in advance, so
// RecordRun::next() needs no error path. Since the run's buffer is swapped out, views from its
// previous contents are invalid after this call.
ReadStatus RecordingReader::next_records(RecordRun& run) {
    Impl& r = *impl_;
    run.at_ = run.end_ = 0;
    if (!r.block_with_records()) return r.state;
    // The block is the caller's now; the reader goes on in the caller's old buffer.
    run.stream_offset_ = r.block_stream_offset;
    // Starts at block_pos, not 0, because next() may already have taken records from this block.
    run.at_ = run.end_ = r.block_pos;
    r.block_stream_offset += r.block.size();
    run.bytes_.swap(r.block);
    r.block.clear();
    r.block_pos = 0;
    Record checked;  // parsed only to check it: the run's user parses it again, in cache
    while (run.end_ < run.bytes_.size()) {
        const std::size_t n = r.take(run.bytes_, run.end_, run.stream_offset_, checked);
        // With three good 26-byte records before a bad one, `end_` stays at 78: the run yields
        // three records, and the failure is already in `state`.
        if (n == 0) break;  // the bad record: the next call reports it
        run.end_ += n;
    }
    // When the very first record is bad there is nothing to deliver, so the failure is returned at
    // once.
    return run.empty() ? r.state : ReadStatus::record;
}

bool RecordRun::next(Record& out) noexcept {
    if (at_ >= end_) return false;
    // Ends at `end_`, so bytes behind a bad record are never parsed.
    const std::string_view rest = std::string_view(bytes_).substr(at_, end_ - at_);
    std::size_t n = read_plain_record(rest, out);
    if (n == 0) {
        // Checked already, so complete: a session or end record.
        const RecordParse parse = parse_record(rest);
        out = parse.record;
        n = parse.consumed;
    }
    out.offset = stream_offset_ + at_;
    at_ += n;
    return true;
}

RecordingReader RecordingReader::from_impl(std::unique_ptr<Impl> impl) { return RecordingReader(std::move(impl)); }

const Header& RecordingReader::header() const noexcept { return impl_->header; }
ReadStatus RecordingReader::next(Record& out) { return impl_->next(out); }
const std::string& RecordingReader::message() const noexcept { return impl_->message; }
// After next_records() this already includes the run's records, even those its user has not looked
// at yet.
uint64_t RecordingReader::records_read() const noexcept { return impl_->records; }
// Counts the input used so far, not what is buffered ahead.
uint64_t RecordingReader::file_offset() const noexcept { return impl_->file_pos; }

}  // namespace varnholt::record
