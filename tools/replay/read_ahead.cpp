#include "read_ahead.hpp"

namespace varnholt::replay_tool {

namespace {

// Records a batch holds at most, and batches in flight: enough to keep both
// threads busy, little enough to stay a few megabytes.
constexpr std::size_t batch_records = 8192;
constexpr std::size_t batch_bytes = 4u << 20;
constexpr std::size_t batches = 4;

}  // namespace

ReadAhead::ReadAhead(record::RecordingReader reader) : reader_(std::move(reader)) {
    for (std::size_t i = 0; i < batches; ++i) free_.push_back(std::make_unique<Batch>());
    thread_ = std::thread([this] { read(); });
}

ReadAhead::~ReadAhead() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void ReadAhead::read() {
    for (;;) {
        std::unique_ptr<Batch> batch;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return stopping_ || !free_.empty(); });
            if (stopping_) return;
            batch = std::move(free_.back());
            free_.pop_back();
        }
        batch->records.clear();
        batch->bytes.clear();
        record::Record r;
        record::ReadStatus s = record::ReadStatus::record;
        // A batch's bytes stay far below 4 GiB: a body is at most 16 MiB (max_body_size).
        while (batch->records.size() < batch_records && batch->bytes.size() < batch_bytes &&
               (s = reader_.next(r)) == record::ReadStatus::record) {
            Stored& stored = batch->records.emplace_back();
            stored.stamp = r.stamp;
            stored.body_at = static_cast<std::uint32_t>(batch->bytes.size());
            stored.body_size = static_cast<std::uint32_t>(r.body.size());
            stored.text_at = r.text.empty() ? 0 : static_cast<std::uint32_t>(r.text.data() - r.body.data());
            stored.text_size = static_cast<std::uint32_t>(r.text.size());
            stored.value = r.value;
            stored.kind = r.kind;
            stored.event = r.event;
            batch->bytes.append(r.body);
        }
        batch->ending = s;
        if (s != record::ReadStatus::record) batch->message = reader_.message();
        {
            std::lock_guard lock(mutex_);
            full_.push_back(std::move(batch));
        }
        changed_.notify_all();
        if (s != record::ReadStatus::record) return;
    }
}

record::ReadStatus ReadAhead::next(record::Record& out) {
    for (;;) {
        if (current_ && at_ < current_->records.size()) {
            const Stored& stored = current_->records[at_++];
            out.kind = stored.kind;
            out.stamp = stored.stamp;
            out.body = std::string_view(current_->bytes).substr(stored.body_at, stored.body_size);
            out.text = out.body.substr(stored.text_at, stored.text_size);
            out.event = stored.event;
            out.value = stored.value;
            return record::ReadStatus::record;
        }
        if (status_ != record::ReadStatus::record) return status_;
        if (current_) {
            if (current_->ending != record::ReadStatus::record) {
                status_ = current_->ending;
                message_ = current_->message;
                return status_;
            }
            {
                std::lock_guard lock(mutex_);
                free_.push_back(std::move(current_));
            }
            changed_.notify_all();
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !full_.empty(); });
        current_ = std::move(full_.front());
        full_.pop_front();
        at_ = 0;
    }
}

}  // namespace varnholt::replay_tool
