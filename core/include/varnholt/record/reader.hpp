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
    // block's bytes go to `bytes` (swapped with the reader's buffer, not copied) and
    // `records` holds its records, their views into `bytes`. Returns `record` with at
    // least one record, else how the reading ended, as next() would.
    ReadStatus next_records(std::string& bytes, std::vector<Record>& records);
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
