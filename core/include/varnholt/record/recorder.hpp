#pragma once
// Records a session while it runs: what TWS sent and what the client sent on the
// session's connection, the LULD feed's messages and the session's events, each
// with its receive time.
//
// The record calls sit on the connection's hot path, so they never wait for the
// disk and never allocate: each copies its record into a bounded in-memory buffer
// under a short mutex. A writer thread of its own swaps that buffer for a second
// one, compresses and writes it, and ends a checksummed block at least once per
// flush_interval, so a crash loses at most about that much.
//
// When the disk does not keep up (the buffer is full) or a write fails (disk
// full, I/O error), recording stops: later record calls do nothing, the session
// goes on, status() says why in a trader's words and on_stopped is called once.
// What was recorded before stays readable.
#include "varnholt/record/format.hpp"
#include "varnholt/record/sink.hpp"
#include "varnholt/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace varnholt::record {

struct RecorderOptions {
    // An existing file is refused ("the file already exists") unless this is set.
    bool overwrite = false;
    // Each of the two buffers. 4 MiB is more than a second of the busiest open.
    std::size_t buffer_bytes = 4u << 20;
    std::chrono::milliseconds flush_interval{1000};
    int compression_level = 3;
    // Opens where the bytes go; empty: the file at the path (open_file_sink).
    SinkOpener open_sink;
    // Called once, on the writer thread, when recording stops by itself (buffer
    // overflow, write failure), with status().stopped_reason. Not called for close().
    // It must not call close() expecting a join (close() from it only asks).
    std::function<void(const std::string& reason)> on_stopped;
};

struct RecorderStatus {
    bool recording = false;
    // Empty while recording, e.g. "Recording stopped: the disk is full (/data/aapl.vrec)".
    std::string stopped_reason;
    uint64_t records = 0;     // accepted into the buffer
    uint64_t file_bytes = 0;  // written to the file so far
};

class Recorder {
    struct Private {};

public:
    // Creates the file on the calling thread (waits for the disk) and starts the
    // writer thread, which writes the header first. Fails only when the file
    // cannot be created, e.g.
    // "Recording could not start: the file already exists (/data/aapl.vrec)".
    static Result<std::unique_ptr<Recorder>> start(const std::filesystem::path& path, Header header,
                                                   RecorderOptions options = {});

    // ---- any thread, hot path: never blocks on I/O, never allocates ----
    // A TWS frame's payload as received (without the 4-byte length).
    void tws_received(std::string_view payload, Stamp stamp = Stamp::now()) noexcept;
    // A frame's payload as the client sends it (without the 4-byte length).
    void tws_sent(std::string_view payload, Stamp stamp = Stamp::now()) noexcept;
    void luld_message(std::string_view text, Stamp stamp = Stamp::now()) noexcept;
    void session_started(std::string_view symbol, Stamp stamp = Stamp::now()) noexcept;
    void session_stopped(std::string_view reason, Stamp stamp = Stamp::now()) noexcept;
    // A TWS connection is up: its address and negotiated server version.
    void connected(std::string_view host, int32_t server_version, Stamp stamp = Stamp::now()) noexcept;

    // Any thread but the writer's: writes what is buffered and the end record with
    // `reason`, closes the file and joins the writer thread (waits for the disk, so
    // never from a thread that must stay responsive).
    // Idempotent. After it, status() reads "Recording stopped: <reason>".
    void close(std::string_view reason = "closed");

    [[nodiscard]] bool recording() const noexcept;
    [[nodiscard]] RecorderStatus status() const;
    [[nodiscard]] const std::filesystem::path& path() const noexcept;

    struct Impl;
    Recorder(Private, std::unique_ptr<Impl> impl);
    ~Recorder();  // close("closed")
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace varnholt::record
