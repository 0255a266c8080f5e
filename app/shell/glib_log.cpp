// GLib's structured log (GLib, GTK, WebKit's UI-process side) goes into our
// logger, one target per log domain, with the same INFO filter as the rest.
#include <string>
#include <string_view>

#include <glib.h>

#include "varnholt/log.hpp"
#include "varnholt_shell/shell.hpp"

namespace varnholt::shell {

namespace {

// The flags are a bit set, so the tests run from most to least severe and a record with several
// level bits takes the gravest. ERROR and CRITICAL share one level here, and whatever matches no
// test counts as debug.
spdlog::level::level_enum level_of(GLogLevelFlags flags) {
    if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return spdlog::level::err;
    if ((flags & G_LOG_LEVEL_WARNING) != 0) return spdlog::level::warn;
    if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return spdlog::level::info;
    return spdlog::level::debug;
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
    const auto level = level_of(flags);
    if (level < spdlog::level::info) {
        return G_LOG_WRITER_HANDLED;
    }
    std::string domain = "glib";
    // Borrows the bytes of the record's own field, so it is good only during this call; the log
    // line is written before returning.
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
        const std::string_view key = fields[i].key;
        if (fields[i].value == nullptr) continue;
        const auto* text = static_cast<const char*>(fields[i].value);
        // A negative length marks a NUL-terminated string. Otherwise the length is a byte count,
        // and reading on to a terminator could run past the field.
        const std::string_view value = fields[i].length < 0
                                           ? std::string_view(text)
                                           : std::string_view(text, static_cast<std::size_t>(fields[i].length));
        if (key == "GLIB_DOMAIN") {
            domain = std::string(value);
        } else if (key == "MESSAGE") {
            message = value;
        }
    }
    log::target(domain)->log(level, "{}", message);
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void install_glib_log_bridge() { g_log_set_writer_func(write_record, nullptr, nullptr); }

}  // namespace varnholt::shell
