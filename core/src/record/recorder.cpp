/*
 * Records messages to a file without making the callers wait for the disk. The record calls encode
 * into `active` under a mutex; a writer thread swaps it with the empty `spare`, then compresses
 * and writes outside the lock. Blocks are closed at each flush interval, which limits how much a
 * crash can lose. An overflow, an oversized message, a write failure or close() turns `accepting`
 * off for good, and the thread ends the file or abandons it. The counters and the stop reason
 * reach callers through status().
 */
#include "varnholt/record/recorder.hpp"

#include "varnholt/record/writer.hpp"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace varnholt::record {

namespace {

// Fixed-size storage that never grows; only the first `size` bytes are meaningful. Swapping two of
// these exchanges pointers, not contents.
struct Buffer {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::size_t capacity = 0;

    explicit Buffer(std::size_t bytes) : data(new char[bytes]), capacity(bytes) {}
    std::string_view view() const { return {data.get(), size}; }
};

// Why recording stopped; the text is composed when asked, so the hot path that
// detects an overflow only stores this.
enum class Cause { none, overflow, too_large, write_failed, closed };

}  // namespace

struct Recorder::Impl {
    Impl(std::filesystem::path p, Header h, RecorderOptions o, RecordingWriter w)
        : path(std::move(p)), header(std::move(h)), options(std::move(o)), writer(std::move(w)),
          active(std::max<std::size_t>(options.buffer_bytes, 256)),
          spare(std::max<std::size_t>(options.buffer_bytes, 256)) {}

    const std::filesystem::path path;
    const Header header;
    const RecorderOptions options;
    RecordingWriter writer;  // writer thread only

    std::atomic<bool> accepting{true};  // read without the lock first: a stopped recorder costs nothing
    // A copy of the writer's count, since other threads must not touch `writer` itself.
    std::atomic<uint64_t> file_bytes{0};

    mutable std::mutex mutex;  // guards everything below
    std::condition_variable wake_writer;
    Buffer active;        // appended to by the record calls
    Buffer spare;         // the writer thread's between swaps
    bool wake = false;    // the writer was asked to look (buffer half full)
    bool closing = false;
    Cause cause = Cause::none;
    std::string detail;   // write failure or close reason
    uint64_t records = 0;
    bool finished = false;  // the writer thread is done with the file

    std::thread thread;
    std::once_flag close_once;

    std::string reason_text() const {  // under the lock
        const std::string where = path.string();
        switch (cause) {
            case Cause::none: return {};
            case Cause::overflow:
                return fmt::format("Recording stopped: the disk could not keep up with the data ({})", where);
            case Cause::too_large: return fmt::format("Recording stopped: a message was too large to record ({})", where);
            case Cause::write_failed: return fmt::format("Recording stopped: {} ({})", detail, where);
            case Cause::closed: return fmt::format("Recording stopped: {}", detail);
        }
        return {};
    }

    void append(Kind kind, Stamp stamp, std::string_view part1, std::string_view part2 = {}) noexcept {
        if (!accepting.load(std::memory_order_relaxed)) return;
        const std::size_t body = part1.size() + part2.size();
        bool notify = false;
        {
            std::lock_guard lock(mutex);
            // Checked again because recording may have stopped between the first look and getting
            // the lock. Every change to false is made under this mutex, so relaxed order is
            // enough.
            if (!accepting.load(std::memory_order_relaxed)) return;
            const std::size_t need = encoded_size(body);
            // A record goes in whole or not at all: with 256 bytes of capacity and 230 used, one
            // of 26 bytes still fits and one of 27 does not. The first refusal stops recording, so
            // the file has no gap followed by later records.
            if (body > max_body_size || active.size + need > active.capacity) {
                cause = body > max_body_size ? Cause::too_large : Cause::overflow;
                accepting.store(false, std::memory_order_relaxed);
                notify = true;
            } else {
                active.size += encode_record(active.data.get() + active.size, kind, stamp, part1, part2);
                ++records;
                // Half full: the writer drains it now rather than at its next flush.
                if (!wake && active.size >= active.capacity / 2) {
                    wake = true;
                    notify = true;
                }
            }
        }
        // Sent after the lock is released, so the writer does not wake only to wait for the mutex.
        if (notify) wake_writer.notify_one();
    }

    // Writer thread: a write failed; the file keeps what was written before.
    void fail(const std::string& what) {
        writer.abandon();
        std::string text;
        {
            std::lock_guard lock(mutex);
            accepting.store(false, std::memory_order_relaxed);
            // An overflow or an oversized message came first and remains the reported reason; a
            // plain close gives way to the write failure.
            if (cause == Cause::none || cause == Cause::closed) {
                cause = Cause::write_failed;
                detail = what;
            }
            finished = true;
            text = reason_text();
        }
        // Called without the lock, so the callback may itself call status() or close().
        if (options.on_stopped) options.on_stopped(text);
    }

    void publish_bytes() { file_bytes.store(writer.bytes_written(), std::memory_order_relaxed); }

    // Writer thread.
    void run() {
        // Written on this thread, so a failure here is reported through on_stopped and not by
        // start(). Records arriving meanwhile collect in `active`.
        if (auto r = writer.write_header(header); !r) return fail(r.error());
        publish_bytes();
        auto next_flush = std::chrono::steady_clock::now() + options.flush_interval;
        bool block_open = false;
        for (;;) {
            bool close_now = false;
            Cause stop = Cause::none;
            {
                std::unique_lock lock(mutex);
                // Returns at next_flush even when nobody asked, so that a trickle of records is
                // still closed into a block on time.
                wake_writer.wait_until(lock, next_flush, [&] { return wake || closing || cause != Cause::none; });
                // `spare` is empty at this point, so callers get a full buffer's room at once. The
                // stop flags are read under the same lock: if one is set, `accepting` was already
                // off, and the swapped buffer holds the last records.
                std::swap(active, spare);
                wake = false;
                close_now = closing;
                stop = cause;
            }
            if (spare.size > 0) {
                auto r = writer.append_encoded(spare.view());
                // Must be zero before the next swap, or old records would be written twice.
                spare.size = 0;
                if (!r) return fail(r.error());
                block_open = true;
            }
            const auto now = std::chrono::steady_clock::now();
            const bool stopping = close_now || stop != Cause::none;
            // Data from several swaps can share one block. With nothing appended no block is
            // ended, since the reader rejects empty ones.
            if (block_open && (stopping || now >= next_flush)) {
                if (auto r = writer.end_block(); !r) return fail(r.error());
                block_open = false;
            }
            // Counted from now and not from the missed deadline, so a slow write is not followed
            // by a burst of flushes.
            if (now >= next_flush) next_flush = now + options.flush_interval;
            publish_bytes();
            if (!stopping) continue;

            std::string end_reason;
            std::string text;
            {
                std::lock_guard lock(mutex);
                if (cause == Cause::none) cause = Cause::closed;
                text = reason_text();
                // An ordinary close stores the caller's reason as it is; other stops store the
                // full sentence.
                end_reason = cause == Cause::closed ? detail : text;
            }
            if (auto r = writer.finish(end_reason); !r) return fail(r.error());
            publish_bytes();
            {
                std::lock_guard lock(mutex);
                finished = true;
            }
            // An ordinary close is not announced: whoever called close() already knows.
            if (stop != Cause::none && stop != Cause::closed && options.on_stopped) options.on_stopped(text);
            return;
        }
    }
};

// Opens the sink and creates the writer before the thread exists, so those errors are returned
// directly.
Result<std::unique_ptr<Recorder>> Recorder::start(const std::filesystem::path& path, Header header,
                                                  RecorderOptions options) {
    auto sink =
        options.open_sink ? options.open_sink(path, options.overwrite) : open_file_sink(path, options.overwrite);
    if (!sink) return make_error(fmt::format("Recording could not start: {} ({})", sink.error(), path.string()));
    auto writer = RecordingWriter::create(std::move(*sink), options.compression_level);
    if (!writer) return make_error(fmt::format("Recording could not start: {} ({})", writer.error(), path.string()));
    auto impl = std::make_unique<Impl>(path, std::move(header), std::move(options), std::move(*writer));
    auto recorder = std::make_unique<Recorder>(Private{}, std::move(impl));
    // Stays valid when the recorder's unique_ptr is moved, because the Impl keeps its address; the
    // destructor joins the thread before freeing it.
    Impl* raw = recorder->impl_.get();
    raw->thread = std::thread([raw] { raw->run(); });
    return recorder;
}

Recorder::Recorder(Private, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// After an earlier close() this text is ignored and only the wait for the thread remains. Destroy
// the recorder from a thread other than the writer's, which cannot join itself.
Recorder::~Recorder() { close("closed"); }

void Recorder::tws_received(std::string_view payload, Stamp stamp) noexcept {
    impl_->append(Kind::tws_received, stamp, payload);
}

void Recorder::tws_sent(std::string_view payload, Stamp stamp) noexcept {
    impl_->append(Kind::tws_sent, stamp, payload);
}

void Recorder::luld_message(std::string_view text, Stamp stamp) noexcept {
    impl_->append(Kind::luld_message, stamp, text);
}

void Recorder::session_started(std::string_view symbol, Stamp stamp) noexcept {
    // The view points into a temporary that lives until the end of this statement; append() has
    // copied the bytes by then.
    impl_->append(Kind::session, stamp, SessionBodyPrefix(SessionEvent::started, 0).view(), symbol);
}

void Recorder::session_stopped(std::string_view reason, Stamp stamp) noexcept {
    impl_->append(Kind::session, stamp, SessionBodyPrefix(SessionEvent::stopped, 0).view(), reason);
}

void Recorder::connected(std::string_view host, int32_t server_version, Stamp stamp) noexcept {
    impl_->append(Kind::session, stamp, SessionBodyPrefix(SessionEvent::connected, server_version).view(), host);
}

// Waits until the writer thread has drained the buffer and finished, unless called on that thread.
// It may be called repeatedly and from several threads.
void Recorder::close(std::string_view reason) {
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->closing) {
            impl_->closing = true;
            // The first caller's reason counts, and only if nothing had stopped the recording
            // before; otherwise the text of a write failure would be lost.
            impl_->detail = impl_->cause == Cause::none ? std::string(reason) : impl_->detail;
        }
        impl_->accepting.store(false, std::memory_order_relaxed);
    }
    impl_->wake_writer.notify_one();
    if (std::this_thread::get_id() == impl_->thread.get_id()) return;  // from on_stopped: the thread ends by itself
    // Joining twice is an error; with call_once, other callers also wait here until the one join
    // is done.
    std::call_once(impl_->close_once, [&] {
        if (impl_->thread.joinable()) impl_->thread.join();
    });
}

bool Recorder::recording() const noexcept { return impl_->accepting.load(std::memory_order_relaxed); }

RecorderStatus Recorder::status() const {
    RecorderStatus s;
    std::lock_guard lock(impl_->mutex);
    s.recording = impl_->accepting.load(std::memory_order_relaxed);
    if (!s.recording) {
        s.stopped_reason = impl_->reason_text();
        // Between close() and the writer's last pass `cause` is still none, so the text is made
        // from the close reason.
        if (s.stopped_reason.empty()) s.stopped_reason = "Recording stopped: " + impl_->detail;
    }
    s.records = impl_->records;
    // Updated after each pass of the writer, so it lags behind `records`, which counts at the
    // moment of the call.
    s.file_bytes = impl_->file_bytes.load(std::memory_order_relaxed);
    return s;
}

const std::filesystem::path& Recorder::path() const noexcept { return impl_->path; }

}  // namespace varnholt::record
