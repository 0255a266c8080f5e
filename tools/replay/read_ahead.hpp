#pragma once
// A recording read on a thread of its own, a few thousand records ahead of the
// caller: decompressing and checking the blocks (about half the work of drawing
// an hour's map) runs on one core while the caller decodes on the other.
#include "varnholt/record/reader.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

    // As RecordingReader::next (without the record's stream offset): its views stay valid until the next call.
    record::ReadStatus next(record::Record& out);
    // After anything but `record`: as RecordingReader::message().
    [[nodiscard]] const std::string& message() const noexcept { return message_; }

private:
    // A record in a batch: its fields, and where its body and text are in the batch's bytes.
    struct Stored {
        record::Stamp stamp;
        std::uint32_t body_at = 0;
        std::uint32_t body_size = 0;
        std::uint32_t text_at = 0;  // in the body
        std::uint32_t text_size = 0;
        std::int32_t value = 0;
        record::Kind kind = record::Kind::tws_received;
        record::SessionEvent event = record::SessionEvent::started;
    };
    struct Batch {
        std::vector<Stored> records;
        std::string bytes;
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
    std::size_t at_ = 0;
    record::ReadStatus status_ = record::ReadStatus::record;
    std::string message_;

    std::thread thread_;  // last: it starts once everything above is ready
};

}  // namespace varnholt::replay_tool
