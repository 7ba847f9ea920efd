// The log pane under a full store (50,000 entries): what a filter change and
// the times switch cost, and what one message costs as it is added, beside
// the plain coloured insert of the pane before it kept entries. A
// measurement, never a test. Run under Xvfb:
//
//   xvfb-run -a build/bench/logpane_filter
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "window/list.h"
#include "window/logpane.h"
#include "window/window.h"

namespace
{

// Runs the main loop until nothing is pending: the view has laid out what
// it shows and drawn it.
void settle()
{
    while (Gtk::Main::events_pending())
        Gtk::Main::iteration(false);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Milliseconds taken by f and the main loop's work it caused.
template <typename F>
double timed_ms(F f)
{
    const gint64 t0 = g_get_monotonic_time();
    f();
    settle();
    return static_cast<double>(g_get_monotonic_time() - t0) / 1000.0;
}

// A -g-like mix: nine traces, then an info, a warning or an error, about one
// of 16 clients.
void fill(int n)
{
    for (int i = 0; i < n; i++) {
        const int level = i % 10 != 9    ? QV_LVL_DIAG
                          : i % 30 == 9  ? QV_LVL_ERROR
                          : i % 30 == 19 ? QV_LVL_WARN
                                         : QV_LVL_INFO;
        dbgc(i % 16, level,
             "got(%d): Starting work for Doppler shift rate -9.9342, FFT length %d\n", i % 16,
             i % 4096);
    }
}

} // namespace

int main(int argc, char **argv)
{
    Gtk::Main kit(argc, argv);
    std::string settings = std::string(g_get_tmp_dir()) + "/qv-bench-logpane.ini";
    qvsettings_use_file(settings.c_str());
    qvmain_default_globals();
    qv_client_idx = -1;
    for (int i = 0; i < 16; i++) {
        int idx = -1;
        qv_client_new(&idx);
        qv_client_set_hostname(idx, ("host" + std::to_string(i)).c_str());
    }
    qvwin_init();
    for (int i = 0; i <= qv_client_idx; i++)
        qvwin_client_add(qv_client_get(i));
    qvwin_set_drawing(true);
    qvlog_attached = 1;
    setdbgflags = 63;
    qvwin_main_window()->resize(800, 700);
    settle();

    // Per message, as messages come: a batch of 50,000 into a full store.
    fill(QVLOG_MAX);
    settle();
    const double add_ms = timed_ms([] { fill(QVLOG_MAX); });
    // The same lines inserted the way the pane did before it kept entries:
    // one coloured insert, then the trim to its newest 50,000 lines.
    auto plain = Gtk::TextBuffer::create();
    auto tag = plain->create_tag("other");
    tag->property_foreground() = "#00aa00";
    // Shown in a window of the pane's size, as the pane was.
    Gtk::Window old_window;
    auto *old_view = Gtk::make_managed<Gtk::TextView>(plain);
    old_view->set_wrap_mode(Gtk::WRAP_WORD_CHAR);
    auto *old_scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
    old_scroll->add(*old_view);
    old_window.add(*old_scroll);
    old_window.resize(qvwin_log_view()->get_allocated_width(),
                      qvwin_log_view()->get_allocated_height());
    old_window.show_all();
    settle();
    const double plain_ms = timed_ms([&] {
        char text[160];
        for (int i = 0; i < 2 * QVLOG_MAX; i++) {
            snprintf(text, sizeof text,
                     "got(%d): Starting work for Doppler shift rate -9.9342, FFT length %d\n",
                     i % 16, i % 4096);
            plain->insert_with_tag(plain->end(), text, tag);
            const int excess = plain->get_line_count() - 1 - QVLOG_MAX;
            if (excess > 0)
                plain->erase(plain->begin(), plain->get_iter_at_line(excess));
        }
    });
    printf("per message into a full pane: %.2f us (keeping entries, times shown); "
           "plain insert and trim: %.2f us; ratio %.2f\n",
           add_ms * 1000.0 / QVLOG_MAX, plain_ms * 1000.0 / (2 * QVLOG_MAX),
           (add_ms / QVLOG_MAX) / (plain_ms / (2 * QVLOG_MAX)));

    Gtk::TreeModel::Path path;
    path.push_back(3);
    qvwin_list_view()->get_selection()->select(path);
    struct {
        const char *what;
        int from_level, from_client, to_level, to_client;
    } changes[] = {
        {"all -> errors only", 0, 0, 2, 0},
        {"errors only -> warnings and errors", 2, 0, 1, 0},
        {"errors only -> all", 2, 0, 0, 0},
        {"all clients -> selected client", 0, 0, 0, 1},
        {"selected client -> all clients", 0, 1, 0, 0},
    };
    for (const auto &c : changes) {
        std::vector<double> runs, sync;
        for (int r = 0; r < 3; r++) {
            qvwin_log_controls().level->set_active(c.from_level);
            qvwin_log_controls().client->set_active(c.from_client);
            settle();
            const gint64 t0 = g_get_monotonic_time();
            qvwin_log_controls().level->set_active(c.to_level);
            qvwin_log_controls().client->set_active(c.to_client);
            sync.push_back(static_cast<double>(g_get_monotonic_time() - t0) / 1000.0);
            settle();
            runs.push_back(static_cast<double>(g_get_monotonic_time() - t0) / 1000.0);
        }
        printf("filter change %-36s median %7.1f ms, of which the view's rebuild %7.1f ms (%d "
               "lines shown)\n",
               c.what, median(runs), median(sync),
               static_cast<int>(qvwin_log_view()->get_model()->children().size()));
    }
    std::vector<double> runs;
    for (int r = 0; r < 5; r++)
        runs.push_back(timed_ms([r] { qvwin_log_controls().times->set_active(r % 2 == 0); }));
    printf("times switched over 50,000 lines: median %.1f ms\n", median(runs));
    remove(settings.c_str());
    return 0;
}
