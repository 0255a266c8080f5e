#pragma once
// Reads a recording record by record, in bounded memory (one block at a time,
// each at most max_block_content). Only records of blocks whose checksum held
// are handed out. Damaged or cut input is never a crash: next() ends with
// `truncated` (the file simply stops early, e.g. its writer was killed: all
// complete blocks were read) or `error` (damage), and message() says what and
// where (byte offset in the file, and the record's offset in the record stream).
#include "varnholt/record/format.hpp"
#include "varnholt/result.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varnholt::record {

enum class ReadStatus {
    record,     // `out` holds the next record
    end,        // the end record was read: the file was closed properly
    truncated,  // no more records: the file stops early (not closed, or cut inside a block)
    error,      // damaged data: no more records
};

// Checked records of one block, handed from a reading thread to a using one: the
// block's bytes and the stretch of them that holds records the reader has already
// checked. The user reads them again (next), in cache, rather than through a large
// array of parsed records that the two threads would pass through memory.
class RecordRun {
public:
    // The next record of the run; its views stay valid while the run is unchanged.
    // False at the end of the run.
    bool next(Record& out) noexcept;
    [[nodiscard]] bool empty() const noexcept { return at_ >= end_; }

private:
    friend class RecordingReader;
    std::string bytes_;
    std::size_t at_ = 0;   // the next record
    std::size_t end_ = 0;  // the checked records lie in bytes_[at_, end_)
    uint64_t stream_offset_ = 0;  // of bytes_[0]
};

class RecordingReader {
public:
    // Opens the file and reads its header. Errors name the path and the offset:
    // "aapl.vrec: byte 0: not a Varnholt recording ...".
    static Result<RecordingReader> open(const std::filesystem::path& path);
    // The same on bytes in memory, which must outlive the reader (fuzzing, tests).
    static Result<RecordingReader> from_memory(std::string_view bytes);

    RecordingReader(RecordingReader&&) noexcept;
    RecordingReader& operator=(RecordingReader&&) noexcept;
    ~RecordingReader();

    [[nodiscard]] const Header& header() const noexcept;
    // The next record; its views stay valid until the next call. After anything
    // but `record`, every later call returns the same status.
    ReadStatus next(Record& out);
    // The records of the rest of the current block, or of the next block, at once,
    // for a caller that uses them on another thread while this one reads on: the
    // block's bytes go to `run` (swapped with the reader's buffer, not copied) with
    // the stretch of its records checked as next() checks them. Returns `record`
    // with at least one record in the run, else how the reading ended, as next()
    // would (a bad record ends the run before it and is reported by the next call).
    ReadStatus next_records(RecordRun& run);
    // After `truncated` or `error`: what happened and where. After `end`: why the
    // recording ended (the end record's text).
    [[nodiscard]] const std::string& message() const noexcept;
    [[nodiscard]] uint64_t records_read() const noexcept;
    // Bytes of the file consumed so far (prefix, header and compressed data).
    [[nodiscard]] uint64_t file_offset() const noexcept;

    struct Impl;
    static RecordingReader from_impl(std::unique_ptr<Impl> impl);

private:
    explicit RecordingReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace varnholt::record
