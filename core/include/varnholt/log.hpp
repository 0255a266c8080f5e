#pragma once
// The process-wide log: one line per record on standard output,
//   2026-12-15T13:33:43.123456Z  INFO varnholt::ibkr: message
// Level filter fixed at INFO. Colours unless NO_COLOR is set to a non-empty value.
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <string>

namespace varnholt::log {

// Logger of the broker module (target "varnholt::ibkr").
spdlog::logger& ibkr();
// Logger for any other target, created on first use (for example records bridged from GLib).
std::shared_ptr<spdlog::logger> target(const std::string& name);

// Logger of the running program as a whole, for lines no module owns (a
// background task that failed): the target named by set_program_target, or
// "varnholt" before any.
std::shared_ptr<spdlog::logger> program();
void set_program_target(std::string name);

struct Options {
    bool colour = true;
};

// Options from the environment: colour unless NO_COLOR is non-empty.
Options options_from_environment();

// Installs the sink and formatter used by every target. Returns false when a
// logger set-up has already been installed in this process.
bool install(const Options& options);

// For tests: route every target into the given sink (replacing stdout) and
// allow install() again.
void reset_for_tests(std::shared_ptr<spdlog::sinks::sink> sink, const Options& options);

}  // namespace varnholt::log
