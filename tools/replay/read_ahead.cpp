/*
 * Passes batches of records from a reading thread to the caller through two lists under one mutex:
 * empty batches in free_, filled ones in full_. The thread fills an empty batch with the lock
 * released and queues it; next() drains the oldest one and gives it back. A batch whose ending is
 * not `record` is the last one, and both sides stop there.
 */
#include "read_ahead.hpp"

namespace varnholt::replay_tool {

namespace {

// Blocks in flight: one being read, one waiting, one being used. A block is at
// most writer_block_content (16 MiB); the program's recorder ends one every second.
constexpr std::size_t batches = 3;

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
        // Between the two lists the batch belongs to this thread alone, so the slow reading needs
        // no lock and the caller can go on taking filled batches.
        const record::ReadStatus s = reader_.next_records(batch->records);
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
        if (current_ && current_->records.next(out)) return record::ReadStatus::record;
        if (status_ != record::ReadStatus::record) return status_;
        if (current_) {
            // The ending counts only once the batch's own records have run out, so those read
            // before a stop or damage still come out. status_ then stays set, and later calls
            // return it instead of waiting for a thread that has finished.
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
    }
}

}  // namespace varnholt::replay_tool
