#pragma once
// The window's recording: at most one file at a time, started by --record FILE or
// the toolbar, fed by the session's TWS connection (as its frame tap), the LULD
// feed and the session's starts and stops. Recording never slows the session:
// the record calls only copy into a bounded buffer, and everything that waits
// for the disk (creating the folder, opening, closing) runs on the recording's
// own thread, never under the lock the frames take and never on the caller's
// thread. When the disk cannot keep up, recording stops, the session goes on and
// the page is told why.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "varnholt/ibkr/client.hpp"
#include "varnholt/record/recorder.hpp"
#include "varnholt/record/sink.hpp"
#include "varnholt_gui/config.hpp"
#include "varnholt_gui/contract.hpp"

namespace varnholt::gui {

// Where the toolbar's recordings go without --record: $XDG_DATA_HOME/varnholt/recordings,
// else ~/.local/share/varnholt/recordings.
std::filesystem::path default_recordings_folder();

// "AAPL-20261216-143005.vrec": the symbol reduced to letters, digits and dots.
std::string recording_file_name(std::string_view symbol, int64_t wall_ns);
// That name in `folder`, or "AAPL-20261216-143005-2.vrec" and on when it is taken (a
// recording stopped and started again within the second).
std::filesystem::path free_recording_path(const std::filesystem::path& folder, std::string_view symbol,
                                          int64_t wall_ns);

class SessionRecording final : public ibkr::FrameTap {
public:
    using StatusFn = std::function<void(const RecordingStatusPayload&)>;

    // `args.record`: the --record file (used by the first start), `folder` for later
    // ones. `open_sink` opens where the bytes go (empty: the files themselves).
    SessionRecording(Args args, std::filesystem::path folder, record::SinkOpener open_sink = {});
    // Stops the recording and waits until its file is closed.
    ~SessionRecording() override;

    // Called with the status after every change, on the thread that made it (the
    // recording's own thread, or the recorder's when it stops by itself). Set
    // once, before start.
    void on_status(StatusFn fn);

    // Both return at once; the recording's own thread carries them out in the
    // order asked and then tells on_status.
    // Starts a new file, unless one is being written; `symbol` names it and goes
    // into its header. A refusal comes as a status that is not recording, with
    // the reason in a trader's words ("Recording could not start: …").
    void start(std::string_view symbol);
    // Flushes and closes the file; nothing when not recording.
    void stop(std::string_view reason);
    // Recording only once the file is open.
    [[nodiscard]] RecordingStatusPayload status() const;

    void session_started(std::string_view symbol) noexcept;
    void session_stopped(std::string_view reason) noexcept;
    void luld_message(std::string_view text) noexcept;

    // The TWS connection's frames (its strand).
    void connected(std::string_view address, int32_t server_version) noexcept override;
    void received(std::span<const std::string_view> payloads) noexcept override;
    void sent(std::string_view payload) noexcept override;

private:
    // The recording's own thread: file work in the order asked.
    void open_file(const std::string& symbol);
    void close_file(const std::string& reason);
    void refuse(const std::filesystem::path& path, const std::string& reason);
    void run_file_work(std::function<void()> work);
    void file_thread_loop();
    // Tells on_status what holds now; serialised, so the last told is the latest.
    void publish_status();

    const Args args_;
    const std::filesystem::path folder_;
    const record::SinkOpener open_sink_;
    StatusFn on_status_;
    bool file_option_used_ = false;  // the recording's own thread

    // Taken by every frame: held only to reach the recorder, never for file work.
    mutable std::mutex mutex_;
    std::unique_ptr<record::Recorder> recorder_;  // mutex_
    std::string last_path_;                       // mutex_
    std::string stopped_message_;                 // mutex_
    std::string tws_address_;                     // mutex_: for the header of a file started mid-session
    int32_t server_version_ = 0;                  // mutex_

    std::mutex publish_mutex_;

    std::mutex work_mutex_;
    std::condition_variable work_ready_;
    std::deque<std::function<void()>> work_;  // work_mutex_
    bool work_ending_ = false;                // work_mutex_
    std::thread file_thread_;                 // started with the first work
};

}  // namespace varnholt::gui
