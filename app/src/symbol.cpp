#include <glib.h>

#include <memory>

#include "varnholt_gui/session.hpp"

namespace varnholt::gui {

namespace {

// Unicode White_Space: GLib's space test plus NEXT LINE, which GLib files as a control.
bool is_white_space(gunichar c) { return g_unichar_isspace(c) || c == 0x85; }

}  // namespace

std::string normalise_symbol(std::string_view text) {
    // Text from the page is JSON and so valid UTF-8; anything else is cut at the
    // first invalid byte rather than passed on.
    const gchar* end = nullptr;
    g_utf8_validate(text.data(), static_cast<gssize>(text.size()), &end);
    const gchar* begin = text.data();
    const gchar* stop = end;
    while (begin < stop && is_white_space(g_utf8_get_char(begin))) {
        begin = g_utf8_next_char(begin);
    }
    while (stop > begin) {
        const gchar* last = g_utf8_find_prev_char(begin, stop);
        if (last == nullptr || !is_white_space(g_utf8_get_char(last))) {
            break;
        }
        stop = last;
    }
    std::unique_ptr<gchar, decltype(&g_free)> upper(g_utf8_strup(begin, stop - begin), &g_free);
    return upper ? std::string(upper.get()) : std::string{};
}

}  // namespace varnholt::gui
