#include "varnholt_gui/recording.hpp"

#include <cstdlib>
#include <ctime>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "varnholt_gui/log.hpp"

namespace varnholt::gui {

std::filesystem::path default_recordings_folder() {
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
    while (!name.empty() && name.front() == '.') {
        name.erase(name.begin());
    }
    if (name.empty()) {
        name = "session";
    }
    const std::time_t seconds = wall_ns / 1'000'000'000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format("{}-{:04}{:02}{:02}-{:02}{:02}{:02}.vrec", name, utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

SessionRecording::SessionRecording(Args args, std::filesystem::path folder)
    : args_(std::move(args)), folder_(std::move(folder)) {}

SessionRecording::~SessionRecording() { stop("the window closed"); }

void SessionRecording::on_status(StatusFn fn) { on_status_ = std::move(fn); }

void SessionRecording::publish(const RecordingStatusPayload& status) {
    if (on_status_) {
        on_status_(status);
    }
}

Result<std::filesystem::path> SessionRecording::start(std::string_view symbol) {
    {
        // A recording that stopped by itself (full or slow disk) is closed before a new one.
        std::unique_ptr<record::Recorder> stopped;
        {
            std::lock_guard lock(mutex_);
            if (recorder_ && !recorder_->recording()) {
                stopped = std::move(recorder_);
            }
        }
        if (stopped) {
            stopped->close("stopped");
        }
    }
    std::unique_lock lock(mutex_);
    if (recorder_) {
        return recorder_->path();
    }
    const record::Stamp now = record::Stamp::now();
    std::filesystem::path path;
    if (!args_.record.empty() && !file_option_used_) {
        path = args_.record;
        file_option_used_ = true;
    } else {
        std::error_code ec;
        std::filesystem::create_directories(folder_, ec);
        if (ec) {
            return make_error(fmt::format("Recording could not start: the folder {} cannot be created ({})",
                                          folder_.string(), ec.message()));
        }
        path = folder_ / recording_file_name(symbol, now.wall_ns);
    }
    record::Header header;
    header.program_version = std::string(record::program_version());
    header.symbol = std::string(symbol);
    header.tws_host = tws_address_.empty() ? fmt::format("{}:{}", args_.host, args_.port) : tws_address_;
    header.server_version = server_version_;
    header.start_time_ns = now.wall_ns;
    header.options = nlohmann::ordered_json{{"host", args_.host},           {"port", args_.port},
                                            {"client_id", args_.client_id}, {"ibkr_rows", args_.ibkr_rows},
                                            {"depth", args_.depth},         {"luld_ws_url", args_.luld_ws_url},
                                            {"luld_enabled", args_.luld_enabled}};
    record::RecorderOptions options;
    options.on_stopped = [this](const std::string& reason) {
        RecordingStatusPayload status;
        {
            std::lock_guard guard(mutex_);
            stopped_message_ = reason;
            status = RecordingStatusPayload{false, last_path_, reason};
        }
        log::gui().warn("{}", reason);
        publish(status);
    };
    auto started = record::Recorder::start(path, std::move(header), std::move(options));
    if (!started) {
        return make_error(started.error());
    }
    recorder_ = std::move(*started);
    if (server_version_ != 0) {
        // A file started mid-session: which connection its frames belong to.
        recorder_->connected(tws_address_, server_version_);
        recorder_->session_started(symbol);
    }
    last_path_ = path.string();
    stopped_message_.clear();
    const RecordingStatusPayload status{true, last_path_, ""};
    lock.unlock();
    log::gui().info("Recording to {}", path.string());
    publish(status);
    return path;
}

void SessionRecording::stop(std::string_view reason) {
    std::unique_ptr<record::Recorder> recorder;
    {
        std::lock_guard lock(mutex_);
        recorder = std::move(recorder_);
    }
    if (!recorder) {
        return;
    }
    recorder->close(reason);
    RecordingStatusPayload status;
    {
        std::lock_guard lock(mutex_);
        status = RecordingStatusPayload{false, last_path_, stopped_message_};
    }
    log::gui().info("Recording stopped ({}): {}", reason, status.path);
    publish(status);
}

RecordingStatusPayload SessionRecording::status() const {
    std::lock_guard lock(mutex_);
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
