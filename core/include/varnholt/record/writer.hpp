#pragma once
// Writes a recording file synchronously on the calling thread: the header, then
// records compressed as one zstd stream cut into checksummed frames ("blocks").
// Everything up to the last end_block() reads back after a crash. Used by the
// Recorder's writer thread and by offline tools (varnholt-replay cut).
//
// Errors are values whose text says in a trader's words what went wrong ("the
// disk is full"), without the path; the caller adds it.
#include "varnholt/record/format.hpp"
#include "varnholt/record/sink.hpp"
#include "varnholt/result.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace varnholt::record {

class RecordingWriter {
public:
    // Creates the file. An existing file is refused ("the file already exists")
    // unless `overwrite`, which truncates it.
    static Result<RecordingWriter> create(const std::filesystem::path& path, bool overwrite,
                                          int compression_level = 3);
    // Writes into a sink that is already open.
    static Result<RecordingWriter> create(std::unique_ptr<Sink> sink, int compression_level = 3);

    RecordingWriter(RecordingWriter&&) noexcept;
    RecordingWriter& operator=(RecordingWriter&&) noexcept;
    ~RecordingWriter();  // closes the file as it is (no end record): it then reads as truncated

    Result<void> write_header(const Header& header);
    // Whole records, already encoded (encode_record).
    Result<void> append_encoded(std::string_view records);
    Result<void> append(Kind kind, Stamp stamp, std::string_view body);
    // Ends the current block: what was appended is on disk (in the page cache) and
    // readable. Cheap when nothing was appended since the last one.
    Result<void> end_block();
    // The end record with `reason`, the last block, then the sink synced and closed.
    Result<void> finish(std::string_view reason, Stamp stamp = Stamp::now());
    // Closes the file without writing anything more (after a failure).
    void abandon() noexcept;

    [[nodiscard]] uint64_t bytes_written() const noexcept;

    struct Impl;

private:
    explicit RecordingWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace varnholt::record
