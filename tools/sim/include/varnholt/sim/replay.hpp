#pragma once
// A recording as the simulated gateway serves it (varnholt-sim --replay): the
// replay source beside the synthetic market. Loading reads the whole file once, so
// a file that is no recording is refused before anything is served; each gateway
// connection then reads it again and plays it (tools/sim/replay_player.hpp).
//
// How a connection plays it: the handshake answers at the recorded server version;
// when the program sends a request the recorded session sent (REQ_CONTRACT_DATA,
// REQ_MKT_DEPTH, REQ_TICK_BY_TICK, REQ_MKT_DATA for the same symbol), the recorded
// request id is mapped to the program's and the frames TWS sent for it go out, with
// the recorded intervals divided by the speed. The playback waits at each recorded
// request until the program sends its own (at most request_grace; the clock stands
// still meanwhile), so the streams start as they did live. Recorded LULD messages go
// to the LULD feed while the connection serves a stream.
#include "varnholt/record/format.hpp"
#include "varnholt/record/reader.hpp"
#include "varnholt/record/times.hpp"
#include "varnholt/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace varnholt::sim {

struct ReplayOptions {
    std::filesystem::path file;
    // Recorded intervals are divided by this; 0 sends as fast as the program reads.
    double speed = 1.0;
    // Everything recorded before this time goes out at once (so the book is the one
    // of that moment), the timing starts there. Default: the cut point of a file made
    // by varnholt-replay cut, else the first record.
    std::optional<record::TimeSpec> from;
    // At the end start again: depth streams get TWS's 317 reset, then their rows anew.
    bool loop = false;
    // How long the playback waits at a recorded request for the program to send it.
    std::chrono::milliseconds request_grace{std::chrono::seconds(5)};
};

class ReplaySource {
public:
    // Reads the file through once. Fails (with the reader's message) when it cannot be
    // opened or holds no record; a file that stops early or is damaged further on is
    // served up to there (`ending` says how it ends).
    static Result<std::shared_ptr<const ReplaySource>> load(ReplayOptions options);

    [[nodiscard]] const ReplayOptions& options() const noexcept { return options_; }
    [[nodiscard]] const record::Header& header() const noexcept { return header_; }
    // Wall-clock time before which records go out at once (0: none).
    [[nodiscard]] int64_t from_wall_ns() const noexcept { return from_wall_ns_; }
    // Symbols the recorded session asked for (and the header's).
    [[nodiscard]] const std::set<std::string>& symbols() const noexcept { return symbols_; }
    [[nodiscard]] uint64_t records() const noexcept { return records_; }
    [[nodiscard]] int64_t first_wall_ns() const noexcept { return first_wall_ns_; }
    // Monotonic span from the first to the last record.
    [[nodiscard]] int64_t span_ns() const noexcept { return span_ns_; }
    [[nodiscard]] record::ReadStatus ending() const noexcept { return ending_; }
    [[nodiscard]] const std::string& ending_message() const noexcept { return ending_message_; }

private:
    ReplayOptions options_;
    record::Header header_;
    int64_t from_wall_ns_ = 0;
    std::set<std::string> symbols_;
    uint64_t records_ = 0;
    int64_t first_wall_ns_ = 0;
    int64_t span_ns_ = 0;
    record::ReadStatus ending_ = record::ReadStatus::end;
    std::string ending_message_;
};

}  // namespace varnholt::sim
