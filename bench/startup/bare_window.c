/* The floor of the start-up benchmark: a bare WebKitGTK window of the client's size that loads
 * one local page and says when it has first drawn it, in the same words and at the same moment
 * as the client (the frame after the first finished load). No services, no proxy, no scheme:
 * what the engine alone costs from exec to the first paint.
 *   bare_window PAGE.html */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

/* With QUILVEX_STARTUP_TRACE=1, the same step lines as the client's trace (milliseconds since the
 * kernel started the process), so the two compare step by step. */
static double startMs = -1, lastMs;

static double processStartMs(void) {
    char stat[1024];
    FILE* in = fopen("/proc/self/stat", "r");
    size_t n = in ? fread(stat, 1, sizeof stat - 1, in) : 0;
    if (in) fclose(in);
    stat[n] = 0;
    const char* p = strrchr(stat, ')');
    for (int field = 2; p && field < 22; ++field) {
        p = strchr(p + 1, ' ');
    }
    return p ? strtod(p + 1, NULL) * 1000.0 / (double)sysconf(_SC_CLK_TCK) : 0;
}

static void step(const char* what) {
    const char* on = getenv("QUILVEX_STARTUP_TRACE");
    if (!on || strcmp(on, "1") != 0) return;
    struct timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    double ms = now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
    if (startMs < 0) lastMs = startMs = processStartMs();
    fprintf(stderr, "quilvex: start-up %6.0f ms (+%5.0f) %s\n", ms - startMs, ms - lastMs, what);
    lastMs = ms;
}

static gboolean announced;

static void onAfterPaint(GdkFrameClock* clock, gpointer data) {
    (void)data;
    step("first page drawn");
    fputs("quilvex: first page drawn\n", stderr);
    g_signal_handlers_disconnect_by_func(clock, G_CALLBACK(onAfterPaint), NULL);
}

static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    (void)data;
    if (event == WEBKIT_LOAD_STARTED) step("web view: load started");
    if (event == WEBKIT_LOAD_COMMITTED) step("web view: load committed");
    if (event == WEBKIT_LOAD_FINISHED) step("web view: load finished");
    if (event != WEBKIT_LOAD_FINISHED || announced) return;
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(view));
    if (!clock) return;
    announced = TRUE;
    g_signal_connect(clock, "after-paint", G_CALLBACK(onAfterPaint), NULL);
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fputs("usage: bare_window PAGE.html\n", stderr);
        return 2;
    }
    step("main");
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 720);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    step("GTK and window");
    GtkWidget* view = webkit_web_view_new();
    step("web view created");
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), NULL);
    GFile* page = g_file_new_for_commandline_arg(argv[1]);
    char* uri = g_file_get_uri(page);
    step("web view: load requested");
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
    g_object_unref(page);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
