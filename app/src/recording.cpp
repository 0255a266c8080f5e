/*
 * Opens and closes recording files on a thread of its own. start() and stop() queue jobs which
 * that thread runs in order, while the session, LULD and frame methods pass their data to the
 * recorder that is open, if there is one. mutex_ guards the recorder, the connection details and
 * the status fields; work_mutex_ guards the queue. Connection details are kept even with no file
 * open, so a recording begun mid-session can still say which connection it belongs to.
 */
#include "varnholt_gui/recording.hpp"

#include <cstdlib>
#include <ctime>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "varnholt_gui/log.hpp"

namespace varnholt::gui {

std::filesystem::path default_recordings_folder() {
    // Only an absolute path counts: an unset, empty or relative XDG_DATA_HOME falls through to
    // HOME, and a HOME of that kind to /tmp.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
        return std::filesystem::path(data) / "varnholt" / "recordings";
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr && *home == '/' ? home : "/tmp") / ".local" / "share" / "varnholt" /
           "recordings";
}

std::string recording_file_name(std::string_view symbol, int64_t wall_ns) {
    // The symbol becomes part of a path: only characters that cannot leave the folder.
    std::string name;
    for (const char c : symbol) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.') {
            name += c;
        }
    }
    // Inner dots stay, leading ones go: "../BRK.B" has lost its slash above, loses two dots here
    // and becomes "BRK.B".
    while (!name.empty() && name.front() == '.') {
        name.erase(name.begin());
    }
    if (name.empty()) {
        name = "session";
    }
    // Whole seconds, in UTC: two recordings of one symbol within a second get the same name, which
    // free_recording_path() tells apart.
    const std::time_t seconds = wall_ns / 1'000'000'000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format("{}-{:04}{:02}{:02}-{:02}{:02}{:02}.vrec", name, utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// Tries the plain name, then the stem with -2 up to -99: with X.vrec and X-2.vrec present the
// result is X-3.vrec. An error makes exists() return false, so that path is taken as free.
std::filesystem::path free_recording_path(const std::filesystem::path& folder, std::string_view symbol,
                                          int64_t wall_ns) {
    const std::string name = recording_file_name(symbol, wall_ns);
    const std::string stem = name.substr(0, name.size() - std::string_view(".vrec").size());
    std::filesystem::path path = folder / name;
    std::error_code ec;
    // A bound, not a loop on a folder that answers oddly: past it the start says the file exists.
    for (int copy = 2; copy <= 99 && std::filesystem::exists(path, ec); ++copy) {
        path = folder / fmt::format("{}-{}.vrec", stem, copy);
    }
    return path;
}

SessionRecording::SessionRecording(Args args, std::filesystem::path folder, record::SinkOpener open_sink)
    : args_(std::move(args)), folder_(std::move(folder)), open_sink_(std::move(open_sink)) {}

SessionRecording::~SessionRecording() {
    // The close has to be queued before work_ending_ is set: the file thread empties the queue
    // before it obeys that flag.
    stop("the window closed");
    {
        std::lock_guard lock(work_mutex_);
        work_ending_ = true;
    }
    work_ready_.notify_one();
    // What was asked before is done first: the file is closed when this returns.
    if (file_thread_.joinable()) {
        file_thread_.join();
    }
}

void SessionRecording::on_status(StatusFn fn) { on_status_ = std::move(fn); }

void SessionRecording::publish_status() {
    // Held across both the snapshot and the callback, so two threads publishing at once cannot
    // deliver the older status last. status() locks mutex_, so callers must have released it.
    std::lock_guard order(publish_mutex_);
    const RecordingStatusPayload now = status();
    if (on_status_) {
        on_status_(now);
    }
}

void SessionRecording::start(std::string_view symbol) {
    run_file_work([this, symbol = std::string(symbol)] { open_file(symbol); });
}

void SessionRecording::stop(std::string_view reason) {
    {
        std::lock_guard lock(work_mutex_);
        if (!file_thread_.joinable()) {
            return;  // never started
        }
    }
    run_file_work([this, reason = std::string(reason)] { close_file(reason); });
}

// Jobs run in the order asked, so a stop() right after a start() closes the file that start
// opened.
void SessionRecording::run_file_work(std::function<void()> work) {
    {
        std::lock_guard lock(work_mutex_);
        work_.push_back(std::move(work));
        if (!file_thread_.joinable()) {
            file_thread_ = std::thread([this] { file_thread_loop(); });
        }
    }
    work_ready_.notify_one();
}

void SessionRecording::file_thread_loop() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(work_mutex_);
            work_ready_.wait(lock, [this] { return work_ending_ || !work_.empty(); });
            if (work_.empty()) {
                return;
            }
            work = std::move(work_.front());
            work_.pop_front();
        }
        // The queue is unlocked here, so callers can add jobs while a file opens or closes. An
        // exception leaving the thread function would end the whole program.
        try {
            work();
        } catch (const std::exception& e) {
            log::gui().error("Recording: {}", e.what());
        }
    }
}

void SessionRecording::open_file(const std::string& symbol) {
    // A recording that stopped by itself (full or slow disk) is closed before a new one.
    std::unique_ptr<record::Recorder> stopped;
    {
        std::lock_guard lock(mutex_);
        if (recorder_ && recorder_->recording()) {
            return;
        }
        stopped = std::move(recorder_);
    }
    if (stopped) {
        stopped->close("stopped");
    }
    const record::Stamp now = record::Stamp::now();
    std::filesystem::path path;
    // The path in args_.record serves once; later starts get a generated name in folder_. The flag
    // is set before the file is opened, so a failed attempt uses it up too.
    const bool in_folder = args_.record.empty() || file_option_used_;
    if (in_folder) {
        path = folder_ / recording_file_name(symbol, now.wall_ns);
    } else {
        path = args_.record;
        file_option_used_ = true;
    }
    record::Header header;
    header.program_version = std::string(record::program_version());
    header.symbol = symbol;
    {
        std::lock_guard lock(mutex_);
        header.tws_host = tws_address_.empty() ? fmt::format("{}:{}", args_.host, args_.port) : tws_address_;
        header.server_version = server_version_;
        // From here a stop by itself (the header cannot be written) tells about this file.
        last_path_ = path.string();
        stopped_message_.clear();
    }
    header.start_time_ns = now.wall_ns;
    header.options = nlohmann::ordered_json{{"host", args_.host},           {"port", args_.port},
                                            {"client_id", args_.client_id}, {"ibkr_rows", args_.ibkr_rows},
                                            {"depth", args_.depth},         {"luld_ws_url", args_.luld_ws_url},
                                            {"luld_enabled", args_.luld_enabled}};
    if (in_folder) {
        std::error_code ec;
        std::filesystem::create_directories(folder_, ec);
        if (ec) {
            return refuse(path, fmt::format("Recording could not start: the folder {} cannot be created ({})",
                                            folder_.string(), ec.message()));
        }
        // The name chosen above ignored files already in the folder, so it is settled here and
        // last_path_ follows it.
        path = free_recording_path(folder_, symbol, now.wall_ns);
        std::lock_guard lock(mutex_);
        last_path_ = path.string();
    }
    record::RecorderOptions options;
    options.open_sink = open_sink_;
    // The inner block lets go of mutex_ before publish_status(), which locks it again through
    // status().
    options.on_stopped = [this](const std::string& reason) {
        {
            std::lock_guard guard(mutex_);
            stopped_message_ = reason;
        }
        log::gui().warn("{}", reason);
        publish_status();
    };
    auto started = record::Recorder::start(path, std::move(header), std::move(options));
    if (!started) {
        return refuse(path, started.error());
    }
    {
        // The recorder is installed and told of the connection under one lock, so mid-session no
        // frame can reach the new file before those entries.
        std::lock_guard lock(mutex_);
        recorder_ = std::move(*started);
        if (server_version_ != 0) {
            // A file started mid-session: which connection its frames belong to.
            recorder_->connected(tws_address_, server_version_);
            recorder_->session_started(symbol);
        }
    }
    log::gui().info("Recording to {}", path.string());
    publish_status();
}

// open_file() has emptied recorder_ before it can get here, so the published status says not
// recording and gives this reason.
void SessionRecording::refuse(const std::filesystem::path& path, const std::string& reason) {
    {
        std::lock_guard lock(mutex_);
        last_path_ = path.string();
        stopped_message_ = reason;
    }
    log::gui().error("{}", reason);
    publish_status();
}

void SessionRecording::close_file(const std::string& reason) {
    std::unique_ptr<record::Recorder> recorder;
    {
        std::lock_guard lock(mutex_);
        // From here the frame methods find no recorder and drop their data, and they need not wait
        // for the close below.
        recorder = std::move(recorder_);
    }
    if (!recorder) {
        return;
    }
    recorder->close(reason);
    log::gui().info("Recording stopped ({}): {}", reason, recorder->path().string());
    publish_status();
}

RecordingStatusPayload SessionRecording::status() const {
    std::lock_guard lock(mutex_);
    // A recorder that stopped by itself stays in recorder_ until the next start or stop, so its
    // presence alone does not mean recording.
    return RecordingStatusPayload{recorder_ && recorder_->recording(), last_path_, stopped_message_};
}

void SessionRecording::session_started(std::string_view symbol) noexcept {
    std::lock_guard lock(mutex_);
    if (recorder_) {
        recorder_->session_started(symbol);
    }
}

void SessionRecording::session_stopped(std::string_view reason) noexcept {
    std::lock_guard lock(mutex_);
    // Zero marks no connection; otherwise a file opened later would be given the old one.
    server_version_ = 0;
    tws_address_.clear();
    if (recorder_) {
        recorder_->session_stopped(reason);
    }
}

void SessionRecording::luld_message(std::string_view text) noexcept {
    std::lock_guard lock(mutex_);
    if (recorder_) {
        recorder_->luld_message(text);
    }
}

void SessionRecording::connected(std::string_view address, int32_t server_version) noexcept {
    std::lock_guard lock(mutex_);
    // Copying the address can run out of memory, and an exception leaving a noexcept function ends
    // the program. The address is then left empty and the version still kept.
    try {
        tws_address_ = std::string(address);
    } catch (...) {
        tws_address_.clear();
    }
    server_version_ = server_version;
    if (recorder_) {
        recorder_->connected(address, server_version);
    }
}

void SessionRecording::received(std::span<const std::string_view> payloads) noexcept {
    std::lock_guard lock(mutex_);
    if (!recorder_) {
        return;
    }
    const record::Stamp stamp = record::Stamp::now();
    for (const auto payload : payloads) {
        recorder_->tws_received(payload, stamp);
    }
}

void SessionRecording::sent(std::string_view payload) noexcept {
    std::lock_guard lock(mutex_);
    if (recorder_) {
        recorder_->tws_sent(payload);
    }
}

}  // namespace varnholt::gui
