// The floor of the window's stack: a GTK window holding a WebKitWebView, with
// nothing of Varnholt in it. Run beside the application under the same display
// and environment (bench/e2e/run.mjs floor, floor-frames):
//   bench_webview_floor            a one-line page: resident memory only
//   bench_webview_floor --frames   also, ten times a second, one page call that
//                                  rewrites a 120 x 7 table and a list of 200
//                                  rows: what the window process pays per
//                                  refresh of a page like ours
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

constexpr const char* kPage = R"(<!doctype html><html><head><style>
body { margin: 0; font: 12px monospace; display: flex; }
table { border-collapse: collapse; table-layout: fixed; }
td { padding: 0 4px; }
</style></head><body><table id="ladder"></table><table id="tape"></table><script>
const ladder = document.getElementById('ladder');
const tape = document.getElementById('tape');
for (let i = 0; i < 120; i++) { const r = ladder.insertRow(); for (let c = 0; c < 7; c++) r.insertCell(); }
let n = 0;
window.frame = () => {
  n++;
  for (const r of ladder.rows) for (const c of r.cells) c.textContent = String((n * 7 + c.cellIndex * 13 + r.rowIndex) % 1000);
  for (let k = 0; k < 100; k++) {
    const r = tape.insertRow(0);
    for (let c = 0; c < 4; c++) r.insertCell().textContent = String(n * 100 + k + c);
  }
  while (tape.rows.length > 200) tape.deleteRow(-1);
  return n;
};
</script></body></html>)";

gboolean on_frame(gpointer view) {
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), "frame()", -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    const bool frames = argc > 1 && std::strcmp(argv[1], "--frames") == 0;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 760, 450);  // the application's default
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), frames ? kPage : "<html><body>floor</body></html>", nullptr);
    gtk_widget_show_all(window);
    if (frames) g_timeout_add(100, on_frame, view);
    gtk_main();
    return 0;
}
