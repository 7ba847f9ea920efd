// The Statistics window: one row per client with its figures from the
// work-unit history, sortable by any column; the history file and its size;
// "Export CSV…", which writes the file off the main loop with its progress
// shown and a Cancel beside it.
//
// The rows are updated in place, one client's row by its serial, and a
// value only when it changed: the selection, the scroll position and the
// sort order stay while units finish. A read that fails keeps the row as it
// was and is tried again at the next tick.
#include <cmath>
#include <map>
#include <string>

#include "window/stats.h"

namespace
{

const gint64 reread_us =
    static_cast<gint64>(60) * G_USEC_PER_SEC; // figures that move with time alone
const guint progress_ms = 100;

// The model: a text to show and a number to sort by for each figure.
struct stats_columns : public Gtk::TreeModelColumnRecord {
    Gtk::TreeModelColumn<Glib::ustring> host;
    Gtk::TreeModelColumn<int> units_7d;
    Gtk::TreeModelColumn<Glib::ustring> per_day_text;
    Gtk::TreeModelColumn<double> per_day;
    Gtk::TreeModelColumn<Glib::ustring> mean_text;
    Gtk::TreeModelColumn<double> mean;
    Gtk::TreeModelColumn<Glib::ustring> last_text;
    Gtk::TreeModelColumn<gint64> last;
    Gtk::TreeModelColumn<Glib::ustring> total_text;
    Gtk::TreeModelColumn<int> total;
    Gtk::TreeModelColumn<Glib::ustring> cpu_text;
    Gtk::TreeModelColumn<double> cpu;
    Gtk::TreeModelColumn<unsigned> serial;
    stats_columns()
    {
        add(host);
        add(units_7d);
        add(per_day_text);
        add(per_day);
        add(mean_text);
        add(mean);
        add(last_text);
        add(last);
        add(total_text);
        add(total);
        add(cpu_text);
        add(cpu);
        add(serial);
    }
};

stats_columns scols;
qvwin_stats_view stats_view{};
Glib::RefPtr<Gtk::ListStore> stats_store;
unsigned stats_generation = 0;
gint64 stats_read_at = 0;
sigc::connection progress_timer;
Glib::ustring export_path; // the file the export under way writes
Glib::ustring export_said; // how the export under way or the last one stands

Glib::ustring format_number(double v, const char *format)
{
    if (v < 0 || !std::isfinite(v))
        return "\u2014";
    char buf[64];
    (void)snprintf(buf, sizeof buf, format, v);
    return buf;
}

// "214.3 MB", "86 kB": a size for people.
Glib::ustring format_size(gint64 bytes)
{
    char buf[64];
    if (bytes >= G_GINT64_CONSTANT(1000000))
        (void)snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1e6);
    else
        (void)snprintf(buf, sizeof buf, "%.0f kB", static_cast<double>(bytes) / 1e3);
    return buf;
}

// Sets a cell only when its value differs: an unchanged row is not redrawn,
// nor moved in the sort order.
template <typename T>
void set_cell(const Gtk::TreeModel::Row &row, const Gtk::TreeModelColumn<T> &col, const T &value)
{
    if (row.get_value(col) != value)
        row.set_value(col, value);
}

void stats_fill_row(const Gtk::TreeModel::Row &row, const qv_client_t *c, const qvhist_stats_t &s)
{
    set_cell(row, scols.host, qvwin_utf8(c->hostname));
    set_cell(row, scols.units_7d, s.units_7d);
    set_cell(row, scols.per_day, s.units_per_day);
    set_cell(row, scols.per_day_text, format_number(s.units_per_day, "%.1f"));
    set_cell(row, scols.mean, s.mean_unit);
    set_cell(row, scols.mean_text,
             Glib::ustring(qv_text_duration(s.mean_unit, QV_DURATION_MEASURED)));
    set_cell(row, scols.last, s.last_finished);
    set_cell(row, scols.last_text,
             Glib::ustring(qv_text_date_minutes(static_cast<time_t>(s.last_finished))));
    set_cell(row, scols.total, s.totals_known ? s.total_units : -1);
    set_cell(row, scols.total_text,
             Glib::ustring(s.totals_known ? std::to_string(s.total_units) : "\u2014"));
    set_cell(row, scols.cpu, s.totals_known ? s.cpu_hours : -1.0);
    set_cell(row, scols.cpu_text,
             s.totals_known ? format_number(s.cpu_hours, "%.1f") : Glib::ustring("\u2014"));
    set_cell(row, scols.serial, c->serial);
}

// A column showing `text`, sorted by `key`.
template <typename T>
void stats_column(Gtk::TreeView *view, const char *title,
                  const Gtk::TreeModelColumn<Glib::ustring> &text,
                  const Gtk::TreeModelColumn<T> &key, bool numeric)
{
    int n = view->append_column(title, text);
    Gtk::TreeViewColumn *col = view->get_column(n - 1);
    col->set_sort_column(key);
    col->set_resizable(true);
    if (numeric) {
        auto *cell = col->get_first_cell();
        cell->set_alignment(1.0, 0.5);
    }
}

// A column whose number is its own text.
void stats_int_column(Gtk::TreeView *view, const char *title, const Gtk::TreeModelColumn<int> &key)
{
    int n = view->append_column(title, key);
    Gtk::TreeViewColumn *col = view->get_column(n - 1);
    col->set_sort_column(key);
    col->set_resizable(true);
    col->get_first_cell()->set_alignment(1.0, 0.5);
}

Gtk::TreeView *stats_build_view()
{
    stats_store = Gtk::ListStore::create(scols);
    auto *view = Gtk::make_managed<Gtk::TreeView>(stats_store);
    stats_column(view, _("Host"), scols.host, scols.host, false);
    stats_int_column(view, _("Units, 7 days"), scols.units_7d);
    stats_column(view, _("Units per day"), scols.per_day_text, scols.per_day, true);
    stats_column(view, _("Time per unit"), scols.mean_text, scols.mean, true);
    stats_column(view, _("Last unit finished"), scols.last_text, scols.last, false);
    stats_column(view, _("Total units"), scols.total_text, scols.total, true);
    stats_column(view, _("CPU hours"), scols.cpu_text, scols.cpu, true);
    view->set_headers_clickable(true);
    return view;
}

// The history file and its size, under the table.
void show_size()
{
    const char *path = qvhist_path();
    const gint64 size = qvhist_file_size();
    if (path[0] == '\0' || size < 0)
        stats_view.size->set_text(_("History file: none"));
    else
        stats_view.size->set_text(
            Glib::ustring::compose(_("History file: %1, %2"), qvwin_utf8(path), format_size(size)));
}

// ---- the export

void show_export_running(bool running)
{
    stats_view.export_progress->set_visible(running);
    stats_view.export_cancel->set_visible(running);
    if (running) {
        stats_view.export_progress->set_fraction(0);
        stats_view.export_progress->set_text(Glib::ustring::compose(_("%1%% written"), 0));
    }
}

bool progress_tick()
{
    if (stats_view.export_job == 0 || stats_view.window == nullptr)
        return false;
    double f = qvhist_export_progress(stats_view.export_job);
    if (f >= 0) {
        stats_view.export_progress->set_fraction(f);
        stats_view.export_progress->set_text(
            Glib::ustring::compose(_("%1%% written"), static_cast<int>(f * 100)));
    }
    return true;
}

// Says how an export ended, in the window (when open) and in the log.
void export_done(int how, const char *error, void * /*data*/)
{
    Glib::ustring said =
        how == QVHIST_EXPORT_DONE ? Glib::ustring::compose(_("Exported to %1"), export_path)
        : how == QVHIST_EXPORT_CANCELLED
            ? Glib::ustring::compose(_("Export to %1 cancelled: the file was not written"),
                                     export_path)
            : Glib::ustring::compose(_("Could not export to %1: %2"), export_path,
                                     qvwin_utf8(error));
    stats_view.export_job = 0;
    export_said = said;
    progress_timer.disconnect();
    if (stats_view.window != nullptr) {
        show_export_running(false);
        stats_view.status->set_text(said);
    }
    dbg(how == QVHIST_EXPORT_FAILED ? QV_LVL_ERROR : QV_LVL_INFO, "%s\n", said.c_str());
}

void stats_export_cancel()
{
    if (stats_view.export_job != 0)
        qvhist_export_cancel(stats_view.export_job);
}

// "Export CSV…": asks for a file, then writes it.
void stats_export_clicked()
{
    if (stats_view.export_job != 0)
        return; // one at a time
    Gtk::FileChooserDialog chooser(*stats_view.window, _("Export CSV"),
                                   Gtk::FILE_CHOOSER_ACTION_SAVE);
    chooser.add_button(_("_Cancel"), Gtk::RESPONSE_CANCEL);
    chooser.add_button(_("_Save"), Gtk::RESPONSE_ACCEPT);
    chooser.set_do_overwrite_confirmation(true);
    chooser.set_current_name("quorvane-history.csv");
    if (chooser.run() != Gtk::RESPONSE_ACCEPT)
        return;
    std::string path = chooser.get_filename();
    chooser.hide();
    qvwin_stats_export(path.c_str());
}

void stats_close()
{
    if (stats_view.window == nullptr)
        return;
    // An export under way goes on; the log says how it ended.
    Gtk::Window *w = stats_view.window;
    unsigned job = stats_view.export_job;
    stats_view = qvwin_stats_view{};
    stats_view.export_job = job;
    stats_store.reset();
    qvwin_window_dispose(w);
}

bool stats_delete_event(GdkEventAny * /*event*/)
{
    stats_close();
    return true;
}

// The export's progress, the file's size and the buttons below the table.
Gtk::Box *stats_build_bottom()
{
    auto *bottom = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
    auto *running = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
    stats_view.export_progress = Gtk::make_managed<Gtk::ProgressBar>();
    stats_view.export_progress->set_show_text(true);
    stats_view.export_progress->set_hexpand(true);
    stats_view.export_progress->set_valign(Gtk::ALIGN_CENTER);
    stats_view.export_cancel = Gtk::make_managed<Gtk::Button>(_("Cancel export"));
    stats_view.export_cancel->signal_clicked().connect(sigc::ptr_fun(stats_export_cancel));
    running->pack_start(*stats_view.export_progress, true, true, 0);
    running->pack_start(*stats_view.export_cancel, false, false, 0);
    running->set_no_show_all(true);
    bottom->pack_start(*running, false, false, 0);

    auto *line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
    stats_view.size = Gtk::make_managed<Gtk::Label>("");
    stats_view.size->set_xalign(0.0);
    stats_view.size->set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
    line->pack_start(*stats_view.size, true, true, 0);
    auto *box = Gtk::make_managed<Gtk::ButtonBox>(Gtk::ORIENTATION_HORIZONTAL);
    box->set_layout(Gtk::BUTTONBOX_END);
    box->set_spacing(6);
    auto *exp = Gtk::make_managed<Gtk::Button>(_("Export CSV\u2026"));
    exp->signal_clicked().connect(sigc::ptr_fun(stats_export_clicked));
    auto *close = Gtk::make_managed<Gtk::Button>(_("_Close"), true);
    close->signal_clicked().connect(sigc::ptr_fun(stats_close));
    box->pack_start(*exp, false, false, 0);
    box->pack_start(*close, false, false, 0);
    line->pack_start(*box, false, false, 0);
    bottom->pack_start(*line, false, false, 0);
    return bottom;
}

} // namespace

// Opens the Statistics window, or brings it forward when it is open.
void stats_button_callback()
{
    if (stats_view.window != nullptr) {
        stats_view.window->present();
        return;
    }
    auto *win = new Gtk::Window(Gtk::WINDOW_TOPLEVEL);
    win->set_title(_("quorvane statistics"));
    win->set_default_size(-1, 300);
    win->set_border_width(8);
    if (qvwin_main_window() != nullptr)
        win->set_transient_for(*qvwin_main_window());
    win->signal_delete_event().connect(sigc::ptr_fun(stats_delete_event));
    qvwin_close_keys(win, sigc::ptr_fun(stats_close));
    auto *box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
    win->add(*box);
    auto *scrolled = Gtk::make_managed<Gtk::ScrolledWindow>();
    scrolled->set_shadow_type(Gtk::SHADOW_IN);
    scrolled->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
    scrolled->set_propagate_natural_width(true); // every column shows at first
    stats_view.view = stats_build_view();
    scrolled->add(*stats_view.view);
    box->pack_start(*scrolled, true, true, 0);
    stats_view.status = Gtk::make_managed<Gtk::Label>("");
    stats_view.status->set_xalign(0.0);
    stats_view.status->set_line_wrap(true);
    box->pack_start(*stats_view.status, false, false, 0);
    box->pack_start(*stats_build_bottom(), false, false, 0);
    stats_view.window = win;
    qvwin_stats_refresh(true);
    win->show_all();
    if (stats_view.export_job != 0) { // still under way from an earlier window
        show_export_running(true);
        progress_timer = Glib::signal_timeout().connect(sigc::ptr_fun(progress_tick), progress_ms);
    }
    qvwin_history_timer_start();
}

// Brings the Statistics window's rows up to date (always when `force`,
// otherwise when something was recorded or a minute has passed): each
// client's row in place, new clients added, removed ones dropped.
void qvwin_stats_refresh(bool force)
{
    if (stats_view.window == nullptr)
        return;
    if (!force && stats_generation == qvhist_generation() &&
        g_get_monotonic_time() - stats_read_at < reread_us)
        return;
    stats_generation = qvhist_generation();
    stats_read_at = g_get_monotonic_time();
    std::map<unsigned, Gtk::TreeModel::iterator> rows;
    for (auto it = stats_store->children().begin(); it; ++it)
        rows[(*it)[scols.serial]] = it;
    qv_rc worst = QV_RC_OK;
    for (int i = 0; i <= qv_client_idx; i++) {
        const qv_client_t *c = &qv_client_list[i];
        qvhist_stats_t s;
        qv_rc rc = qvhist_client_stats(i, &s);
        auto found = rows.find(c->serial);
        if (rc == QV_RC_HISTORY_UNAVAILABLE) {
            worst = rc;
            stats_generation = 0; // tried again at the next tick
            if (found != rows.end()) {
                rows.erase(found);
                continue; // keeps what it showed
            }
        }
        if (found != rows.end()) {
            stats_fill_row(*found->second, c, s);
            rows.erase(found);
        } else {
            stats_fill_row(*stats_store->append(), c, s);
        }
    }
    for (auto &[serial, it] : rows) // clients that are gone
        stats_store->erase(it);
    Glib::ustring state = qvwin_history_state_text(worst);
    stats_view.status->set_text(state.empty() ? export_said : state);
    show_size();
}

// Starts writing the CSV file; the window shows its progress and says how
// it ended.
qv_rc qvwin_stats_export(const char *path)
{
    char *error = nullptr;
    export_path = qvwin_utf8(path);
    unsigned job = qvhist_export_start(path, export_done, nullptr, &error);
    if (job == 0) {
        export_done(QVHIST_EXPORT_FAILED, error, nullptr);
        g_free(error);
        return 1;
    }
    stats_view.export_job = job;
    export_said = Glib::ustring::compose(_("Exporting to %1\u2026"), export_path);
    if (stats_view.window != nullptr) {
        show_export_running(true);
        stats_view.status->set_text(export_said);
        progress_timer.disconnect();
        progress_timer = Glib::signal_timeout().connect(sigc::ptr_fun(progress_tick), progress_ms);
    }
    return QV_RC_OK;
}

const qvwin_stats_view *qvwin_stats_current()
{
    return &stats_view;
}
