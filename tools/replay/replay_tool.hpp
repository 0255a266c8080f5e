#pragma once
// varnholt-replay's commands on recording files, without the command line (tests
// call them). Each writes its report to `out`, problems to `err`, and returns the
// process exit code.
#include "varnholt/record/times.hpp"

#include <filesystem>
#include <optional>
#include <ostream>

namespace varnholt::replay_tool {

// Exit codes.
inline constexpr int exit_ok = 0;           // done (a recording that stops early is read up to where it stops)
inline constexpr int exit_bad_file = 1;     // cannot open or read the recording, damaged data, output not writable
inline constexpr int exit_bad_arguments = 2;

// The header, first and last record, duration, counts per record kind, per TWS
// message id of the frames received and sent, per session event, and how the file ends.
// With `symbol_only`, just the recorded symbol on one line (for scripts).
int info(const std::filesystem::path& file, std::ostream& out, std::ostream& err, bool symbol_only = false);

// depth.csv (MARKET_DEPTH and MARKET_DEPTH_L2 rows), trades.csv (TICK_BY_TICK Last and
// AllLast) and luld.csv (LULD bands) in `dir`, created if missing. Existing CSV files
// are kept (an error) unless `overwrite`.
int export_csv(const std::filesystem::path& file, const std::filesystem::path& dir, bool overwrite,
               std::ostream& out, std::ostream& err);

// A new recording with the records from `from` up to (not including) `to`, under the
// same header plus replay_from_ns; before `from` it keeps what a replay needs to map
// and start the session: sent frames, session events, received frames other than
// depth, trade and market-data ticks, and the last LULD message.
int cut(const std::filesystem::path& file, const std::filesystem::path& out_file,
        std::optional<record::TimeSpec> from, std::optional<record::TimeSpec> to, bool overwrite, std::ostream& out,
        std::ostream& err);

// The frames TWS sent, in order, as they came on the wire: each payload after its
// 4-byte big-endian length, so any TWS API client's framing reads the file. Reports
// the server version they were sent at; a recording whose connections ran at
// different versions is refused (a reader could not know where the layout changes).
int frames(const std::filesystem::path& file, const std::filesystem::path& out_file, bool overwrite,
           std::ostream& out, std::ostream& err);

}  // namespace varnholt::replay_tool
