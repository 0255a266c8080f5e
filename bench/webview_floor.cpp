// The resident-memory floor of the window's stack: a GTK window holding a
// WebKitWebView that shows a one-line page, with nothing of Varnholt in it.
// Run it beside the application under the same display and environment and
// compare /proc/PID/status (bench/README.md: "Memory floor").
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 760, 450);  // the application's default
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<html><body>floor</body></html>", nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
