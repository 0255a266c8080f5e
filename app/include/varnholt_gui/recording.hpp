#pragma once
// The window's recording: at most one file at a time, started by --record FILE or
// the toolbar, fed by the session's TWS connection (as its frame tap), the LULD
// feed and the session's starts and stops. Recording never slows the session:
// the recorder only copies into a bounded buffer; when the disk cannot keep up,
// recording stops, the session goes on and the page is told why.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "varnholt/ibkr/client.hpp"
#include "varnholt/record/recorder.hpp"
#include "varnholt/result.hpp"
#include "varnholt_gui/config.hpp"
#include "varnholt_gui/contract.hpp"

namespace varnholt::gui {

// Where the toolbar's recordings go without --record: $XDG_DATA_HOME/varnholt/recordings,
// else ~/.local/share/varnholt/recordings.
std::filesystem::path default_recordings_folder();

// "AAPL-20261216-143005.vrec": the symbol reduced to letters, digits and dots.
std::string recording_file_name(std::string_view symbol, int64_t wall_ns);

class SessionRecording final : public ibkr::FrameTap {
public:
    using StatusFn = std::function<void(const RecordingStatusPayload&)>;

    // `file`: the --record file (used by the first start), `folder` for later ones.
    SessionRecording(Args args, std::filesystem::path folder);
    ~SessionRecording() override;

    // Called with every change of the status, on the thread that made it (the
    // recorder's own thread when it stops by itself). Set once, before start.
    void on_status(StatusFn fn);

    // Starts a new file; `symbol` names it and goes into its header. The error
    // is already in a trader's words ("Recording could not start: …").
    Result<std::filesystem::path> start(std::string_view symbol);
    // Flushes and closes the file (waits for the disk); nothing when not recording.
    void stop(std::string_view reason);
    [[nodiscard]] RecordingStatusPayload status() const;

    void session_started(std::string_view symbol) noexcept;
    void session_stopped(std::string_view reason) noexcept;
    void luld_message(std::string_view text) noexcept;

    // The TWS connection's frames (its strand).
    void connected(std::string_view address, int32_t server_version) noexcept override;
    void received(std::span<const std::string_view> payloads) noexcept override;
    void sent(std::string_view payload) noexcept override;

private:
    void publish(const RecordingStatusPayload& status);

    const Args args_;
    const std::filesystem::path folder_;
    mutable std::mutex mutex_;
    std::unique_ptr<record::Recorder> recorder_;  // guarded by mutex_
    bool file_option_used_ = false;               // mutex_
    std::string last_path_;                       // mutex_
    std::string stopped_message_;                 // mutex_
    std::string tws_address_;                     // mutex_: for the header of a file started mid-session
    int32_t server_version_ = 0;                  // mutex_
    StatusFn on_status_;
};

}  // namespace varnholt::gui
