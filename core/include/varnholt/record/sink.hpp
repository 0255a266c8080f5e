#pragma once
// Where a recording's bytes go: a file on disk, unless whoever starts the
// recording opens something else (a test puts a disk in its place that hangs or
// fails when told to). The writer sees only this interface.
//
// Errors are values whose text says in a trader's words what went wrong ("the
// disk is full"), without the path; the caller adds it.
#include "varnholt/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace varnholt::record {

class Sink {
public:
    virtual ~Sink() = default;  // closes without syncing (after a failure)

    // All of `bytes`, or the error.
    virtual Result<void> write(std::string_view bytes) = 0;
    // What was written survives a power cut; then the sink is closed.
    virtual Result<void> sync_and_close() = 0;
};

// Opens a new sink at `path`. An existing file is refused ("the file already
// exists") unless `overwrite`, which truncates it.
using SinkOpener =
    std::function<Result<std::unique_ptr<Sink>>(const std::filesystem::path& path, bool overwrite)>;

// The file itself.
Result<std::unique_ptr<Sink>> open_file_sink(const std::filesystem::path& path, bool overwrite);

// errno of a failed file operation in a trader's words ("the disk is full").
std::string describe_errno(int error);

}  // namespace varnholt::record
