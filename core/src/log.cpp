/*
 * Formats log records as single terminal lines and hands out named spdlog loggers that write to
 * one shared sink. Lookups and setup go through one registry under its mutex. A logger requested
 * before `install` gets a sink built from the registry's current options; `install` and
 * `reset_for_tests` later swap the sink inside the registered loggers, so pointers already held
 * follow the change. Each message body is escaped on its way into the line, while the formatter's
 * own colour codes bypass that step.
 */
#include "varnholt/log.hpp"

#include <spdlog/details/fmt_helper.h>
#include <spdlog/details/os.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

namespace varnholt::log {

namespace {

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";

// Error and critical both take the default branch and come out red.
std::string_view level_colour(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "\x1b[35m";
        case spdlog::level::debug: return "\x1b[34m";
        case spdlog::level::info: return "\x1b[32m";
        case spdlog::level::warn: return "\x1b[33m";
        default: return "\x1b[31m";
    }
}

// The texts are all five characters wide, so the target names after them line up. Critical is
// printed as ERROR.
std::string_view level_text(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return " INFO";
        case spdlog::level::warn: return " WARN";
        default: return "ERROR";
    }
}

// Length of the valid UTF-8 sequence at the start of `text` (shortest form, no
// surrogates, at most U+10FFFF), or 0 when it is not one.
std::size_t utf8_length(std::string_view text) {
    // The cast matters where `char` is signed: 0xC2 would otherwise be negative and fail the range
    // checks below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Reads the first byte unconditionally, so `text` must not be empty.
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;  // bounds of the second byte
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start an overlong form of an ASCII
    // character.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After 0xE0 a second byte below 0xA0 would be overlong (under U+0800); after 0xED one
        // above 0x9F would be a surrogate, as in ED A0 80 for U+D800.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 90 80 80 is U+10000, the first code point that needs four bytes, and F4 8F BF BF is
        // U+10FFFF, the last one allowed.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The size test comes first so that a sequence cut off at the end of the text returns 0
    // instead of being read past its end.
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

// Text from outside (TWS's error texts and names, feed and GLib messages) must
// not drive the terminal: C0 controls, DEL and C1 controls are written as
// escapes, and so is every byte that is not valid UTF-8 (a lone 0x9B is a CSI
// on a terminal that is not in UTF-8).
void append_escaped(std::string_view text, spdlog::memory_buf_t& dest) {
    const auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x7F; };
    // Printable ASCII, and empty text, is copied in one append without the byte-by-byte walk.
    if (std::all_of(text.begin(), text.end(), [&](char c) { return plain(static_cast<unsigned char>(c)); })) {
        dest.append(text.data(), text.data() + text.size());
        return;
    }
    auto out = std::back_inserter(dest);
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (plain(c)) {
            dest.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        switch (c) {
            case '\n': fmt::format_to(out, "\\n"); ++i; continue;
            case '\r': fmt::format_to(out, "\\r"); ++i; continue;
            case '\t': fmt::format_to(out, "\\t"); ++i; continue;
            default: break;
        }
        // On an invalid sequence just one byte is consumed, so decoding resumes at the next: E2 82
        // 41 is written as \xe2\x82A, keeping the letter.
        const std::size_t length = c >= 0x80 ? utf8_length(text.substr(i)) : 0;
        if (length == 0) {
            fmt::format_to(out, "\\x{:02x}", c);
            ++i;
        } else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            fmt::format_to(out, "\\u{:04x}", static_cast<unsigned char>(text[i + 1]));  // U+0080..U+009F
            i += 2;
        } else {
            dest.append(text.data() + i, text.data() + i + length);
            i += length;
        }
    }
}

// "2026-12-15T13:33:43.123456Z  INFO target: message", time always in UTC.
class LineFormatter final : public spdlog::formatter {
public:
    explicit LineFormatter(bool colour) : colour_(colour) {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        // The count is split into whole seconds and a remainder: 1'500'042 microseconds give 1 and
        // 500'042. The remainder is zero-padded to six digits, so 42 prints as .000042.
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(msg.time.time_since_epoch()).count();
        const std::time_t seconds = micros / 1'000'000;
        const auto fraction = micros % 1'000'000;
        const std::tm tm = spdlog::details::os::gmtime(seconds);
        auto out = std::back_inserter(dest);
        if (colour_) {
            fmt::format_to(out, "{}", dim);
        }
        // `tm_year` counts from 1900 and `tm_mon` from 0, so 126 and 11 print as 2026-12.
        fmt::format_to(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
        if (colour_) {
            fmt::format_to(out, "{} {}{}{} {}{}{}: ", reset, level_colour(msg.level), level_text(msg.level), reset,
                           dim, msg.logger_name, reset);
        } else {
            fmt::format_to(out, " {} {}: ", level_text(msg.level), msg.logger_name);
        }
        // A newline inside the payload becomes a visible \n, so the one pushed below is what ends
        // the record.
        append_escaped(std::string_view(msg.payload.data(), msg.payload.size()), dest);
        dest.push_back('\n');
    }

    [[nodiscard]] std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>(colour_);
    }

private:
    bool colour_;
};

// The fields are read and written with `mutex` held. `sink` stays null until the first logger is
// created or a sink is installed.
struct Registry {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::sink> sink;
    bool installed = false;
    Options options;
    std::string program_target = "varnholt";
};

// Built on first use, so it also works when called during static initialisation.
Registry& registry() {
    static Registry instance;
    return instance;
}

std::shared_ptr<spdlog::sinks::sink> make_stdout_sink(const Options& options) {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    sink->set_formatter(std::make_unique<LineFormatter>(options.colour));
    return sink;
}

// Caller holds the registry mutex.
std::shared_ptr<spdlog::logger> get_or_create(Registry& reg, const std::string& name) {
    // Registering a name twice makes spdlog throw. Lookup and registration happen under one lock,
    // so two callers here cannot both create the same logger.
    if (auto existing = spdlog::get(name)) {
        return existing;
    }
    if (!reg.sink) {
        reg.sink = make_stdout_sink(reg.options);
    }
    auto logger = std::make_shared<spdlog::logger>(name, reg.sink);
    logger->set_level(spdlog::level::info);
    // Flushes after every record that passes the level, so lines do not linger in the stdout
    // buffer.
    logger->flush_on(spdlog::level::trace);
    spdlog::register_logger(logger);
    return logger;
}

// Changes loggers in place and resets their level to info. spdlog holds its own registry lock
// during `apply_all`, so the callback must not call `spdlog::get` or register anything.
void rebind_all(Registry& reg) {
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
        logger->sinks().clear();
        logger->sinks().push_back(reg.sink);
        logger->set_level(spdlog::level::info);
    });
}

}  // namespace

std::shared_ptr<spdlog::logger> target(const std::string& name) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    return get_or_create(reg, name);
}

// The lookup runs once; the cached logger still follows later sink changes because `rebind_all`
// edits the same object.
spdlog::logger& ibkr() {
    static const std::shared_ptr<spdlog::logger> logger = target("varnholt::ibkr");
    return *logger;
}

std::shared_ptr<spdlog::logger> program() {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    return get_or_create(reg, reg.program_target);
}

// Affects later `program()` calls; a logger already obtained keeps its old name.
void set_program_target(std::string name) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.program_target = std::move(name);
}

Options options_from_environment() {
    const char* no_colour = std::getenv("NO_COLOR");
    // Unset or empty leaves colour on; any other value turns it off, even "0".
    return Options{no_colour == nullptr || *no_colour == '\0'};
}

// The first call wins. Later ones return false and leave options and sink untouched.
bool install(const Options& options) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (reg.installed) {
        return false;
    }
    reg.installed = true;
    reg.options = options;
    reg.sink = make_stdout_sink(options);
    rebind_all(reg);
    return true;
}

// `sink` must not be null. Clearing `installed` lets a following `install` take effect again.
void reset_for_tests(std::shared_ptr<spdlog::sinks::sink> sink, const Options& options) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.installed = false;
    reg.options = options;
    sink->set_formatter(std::make_unique<LineFormatter>(options.colour));
    reg.sink = std::move(sink);
    rebind_all(reg);
}

}  // namespace varnholt::log
