#pragma once
// A recording read on a thread of its own, a few blocks ahead of the caller:
// decompressing and checking the blocks (about half the work of drawing an
// hour's map) runs on one core while the caller decodes on the other. Blocks are
// handed over whole: their bytes and how far their records were checked.
#include "varnholt/record/reader.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnholt::replay_tool {

class ReadAhead {
public:
    // Takes over the reader; its records come out of next() in order.
    explicit ReadAhead(record::RecordingReader reader);
    // Stops the reading thread, also mid-way.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // As RecordingReader::next: the record's views stay valid until the next call.
    record::ReadStatus next(record::Record& out);
    // After anything but `record`: as RecordingReader::message().
    [[nodiscard]] const std::string& message() const noexcept { return message_; }

private:
    // The records of one block of the recording.
    struct Batch {
        record::RecordRun records;
        record::ReadStatus ending = record::ReadStatus::record;  // the last batch says how the reading ended
        std::string message;
    };

    void read();

    record::RecordingReader reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Batch>> full_;  // read, in order
    std::vector<std::unique_ptr<Batch>> free_;
    bool stopping_ = false;

    // The caller's side.
    std::unique_ptr<Batch> current_;
    record::ReadStatus status_ = record::ReadStatus::record;
    std::string message_;

    std::thread thread_;  // last: it starts once everything above is ready
};

}  // namespace varnholt::replay_tool
