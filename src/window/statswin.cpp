// The Statistics window: one row per client with its figures from the
// work-unit history, sortable by any column; the history file and its size;
// "Export CSV…", which writes the file off the main loop with its progress
// shown and a Cancel beside it.
//
// The rows are updated in place, one client's row by its computer and
// serial, and a value only when it changed: the selection, the scroll
// position and the sort order stay while units finish. A read that fails
// keeps the row as it was and is tried again at the next tick.
//
// With other computers listed, their clients' rows follow this computer's,
// from the figures each engine gave (stats_fleet.cpp), a Computer column
// says whose each is, and a table below sums them up per computer and in
// all, with how each computer's figures stand.
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "desktop/fleet.h"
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
    Gtk::TreeModelColumn<Glib::ustring> computer_text; // whose, with computers listed
    Gtk::TreeModelColumn<int> computer;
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
        add(computer_text);
        add(computer);
    }
};

// The table per computer: the same figures summed up, and how they stand.
struct fleet_columns : public Gtk::TreeModelColumnRecord {
    Gtk::TreeModelColumn<Glib::ustring> computer;
    Gtk::TreeModelColumn<int> clients;
    Gtk::TreeModelColumn<int> units_7d;
    Gtk::TreeModelColumn<Glib::ustring> per_day_text;
    Gtk::TreeModelColumn<Glib::ustring> mean_text;
    Gtk::TreeModelColumn<Glib::ustring> cpu_text;
    Gtk::TreeModelColumn<Glib::ustring> state;
    fleet_columns()
    {
        add(computer);
        add(clients);
        add(units_7d);
        add(per_day_text);
        add(mean_text);
        add(cpu_text);
        add(state);
    }
};

// This computer's clients' figures as last read from its history.
struct local_figures {
    unsigned serial;
    Glib::ustring host;
    qvhist_stats_t stats;
};

stats_columns scols;
fleet_columns fcols;
qvwin_stats_view stats_view{};
Glib::RefPtr<Gtk::ListStore> stats_store;
Glib::RefPtr<Gtk::ListStore> fleet_store;
Gtk::TreeViewColumn *computer_column = nullptr;
Gtk::Widget *fleet_part = nullptr; // the table per computer, shown with computers listed
std::vector<local_figures> local_rows;
qv_rc local_read = QV_RC_OK;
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

void stats_fill_row(const Gtk::TreeModel::Row &row, int computer, const Glib::ustring &host,
                    unsigned serial, const qvhist_stats_t &s)
{
    set_cell(row, scols.computer, computer);
    set_cell(row, scols.computer_text, Glib::ustring(qvfleet_label(computer)));
    set_cell(row, scols.host, host);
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
    set_cell(row, scols.serial, serial);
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
    // Last, so that the figures keep their places with computers listed or not.
    stats_column(view, _("Computer"), scols.computer_text, scols.computer_text, false);
    computer_column = view->get_column(7);
    computer_column->set_visible(false);
    view->set_headers_clickable(true);
    return view;
}

// The table per computer, under the clients'.
Gtk::TreeView *fleet_build_view()
{
    fleet_store = Gtk::ListStore::create(fcols);
    auto *view = Gtk::make_managed<Gtk::TreeView>(fleet_store);
    view->append_column(_("Computer"), fcols.computer);
    const int right[] = {
        view->append_column(_("Clients"), fcols.clients),
        view->append_column(_("Units, 7 days"), fcols.units_7d),
        view->append_column(_("Units per day"), fcols.per_day_text),
        view->append_column(_("Time per unit"), fcols.mean_text),
        view->append_column(_("CPU hours"), fcols.cpu_text),
    };
    for (int n : right)
        view->get_column(n - 1)->get_first_cell()->set_alignment(1.0, 0.5);
    view->append_column(_("State"), fcols.state);
    for (Gtk::TreeViewColumn *col : view->get_columns())
        col->set_resizable(true);
    return view;
}

// One line of the table per computer.
void fleet_fill_row(const Gtk::TreeModel::Row &row, const Glib::ustring &name, int clients,
                    const qvhist_stats_t &s, const Glib::ustring &state)
{
    set_cell(row, fcols.computer, name);
    set_cell(row, fcols.clients, clients);
    set_cell(row, fcols.units_7d, s.units_7d);
    set_cell(row, fcols.per_day_text, format_number(s.units_per_day, "%.1f"));
    set_cell(row, fcols.mean_text,
             Glib::ustring(qv_text_duration(s.mean_unit, QV_DURATION_MEASURED)));
    set_cell(row, fcols.cpu_text,
             s.totals_known ? format_number(s.cpu_hours, "%.1f") : Glib::ustring("\u2014"));
    set_cell(row, fcols.state, state);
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
    fleet_store.reset();
    computer_column = nullptr;
    fleet_part = nullptr;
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
    // Taller with computers listed: the table per computer goes below.
    win->set_default_size(-1, qvfleet_count() > 0 ? 560 : 300);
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
    auto *per_computer = Gtk::make_managed<Gtk::Frame>(_("Per computer"));
    auto *fleet_scrolled = Gtk::make_managed<Gtk::ScrolledWindow>();
    fleet_scrolled->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
    fleet_scrolled->set_propagate_natural_height(true); // a few computers: no scrolling
    fleet_scrolled->set_max_content_height(200);        // many: the table scrolls
    fleet_scrolled->add(*fleet_build_view());
    per_computer->add(*fleet_scrolled);
    per_computer->set_no_show_all(true);
    fleet_scrolled->show_all();
    box->pack_start(*per_computer, false, false, 0);
    fleet_part = per_computer;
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

namespace
{

// Reads this computer's clients' figures again (copies of other computers'
// clients are theirs to read).
void read_local()
{
    std::map<unsigned, qvhist_stats_t> before;
    for (const local_figures &f : local_rows)
        before[f.serial] = f.stats;
    local_rows.clear();
    local_read = QV_RC_OK;
    for (int i = 0; i <= qv_client_idx; i++) {
        const qv_client_t *c = &qv_client_list[i];
        if (c->computer != 0)
            continue;
        qvhist_stats_t s;
        qv_rc rc = qvhist_client_stats(i, &s);
        if (rc == QV_RC_HISTORY_UNAVAILABLE) {
            local_read = rc;
            stats_generation = 0; // tried again at the next tick
            auto was = before.find(c->serial);
            if (was != before.end())
                s = was->second; // keeps what it showed
        }
        local_rows.push_back({c->serial, qvwin_utf8(c->hostname), s});
    }
}

// The rows of the clients' table from the figures known, in place.
void show_rows()
{
    std::map<std::pair<int, unsigned>, Gtk::TreeModel::iterator> rows;
    for (auto it = stats_store->children().begin(); it; ++it)
        rows[{(*it)[scols.computer], (*it)[scols.serial]}] = it;
    auto put = [&rows](int computer, const Glib::ustring &host, unsigned serial,
                       const qvhist_stats_t &s) {
        auto found = rows.find({computer, serial});
        if (found != rows.end()) {
            stats_fill_row(*found->second, computer, host, serial, s);
            rows.erase(found);
        } else {
            stats_fill_row(*stats_store->append(), computer, host, serial, s);
        }
    };
    for (const local_figures &f : local_rows)
        put(0, f.host, f.serial, f.stats);
    for (int n = 1; n <= qvfleet_count(); n++)
        for (const qvctl_client_figures &f : qvwin_remote_figures_of(n).figures.clients)
            put(n, qvwin_utf8(f.host.c_str()), f.serial, f.stats);
    for (auto &[key, it] : rows) // clients that are gone
        stats_store->erase(it);
}

// The table per computer: this computer, each one listed, all of them.
void show_per_computer()
{
    const int count = qvfleet_count();
    computer_column->set_visible(count > 0);
    fleet_part->set_visible(count > 0);
    if (count == 0)
        return;
    std::vector<qvhist_stats_t> all;
    std::vector<Gtk::TreeModel::iterator> lines;
    for (auto it = fleet_store->children().begin(); it; ++it)
        lines.push_back(it);
    size_t at = 0;
    auto line = [&lines, &at]() {
        return at < lines.size() ? *lines[at++] : *fleet_store->append();
    };
    std::vector<qvhist_stats_t> here;
    here.reserve(local_rows.size());
    for (const local_figures &f : local_rows)
        here.push_back(f.stats);
    all.insert(all.end(), here.begin(), here.end());
    fleet_fill_row(line(), qvfleet_label(0), static_cast<int>(here.size()), qvhist_stats_sum(here),
                   qvwin_history_state_text(local_read));
    for (int n = 1; n <= count; n++) {
        const qvwin_remote_figures &k = qvwin_remote_figures_of(n);
        std::vector<qvhist_stats_t> its;
        its.reserve(k.figures.clients.size());
        for (const qvctl_client_figures &f : k.figures.clients)
            its.push_back(f.stats);
        all.insert(all.end(), its.begin(), its.end());
        fleet_fill_row(line(), qvwin_utf8(qvfleet_label(n).c_str()), static_cast<int>(its.size()),
                       qvhist_stats_sum(its), qvwin_remote_state_text(n));
    }
    fleet_fill_row(line(), _("All computers"), static_cast<int>(all.size()), qvhist_stats_sum(all),
                   "");
    for (; at < lines.size(); at++) // computers no longer listed
        fleet_store->erase(lines[at]);
}

} // namespace

// Brings the Statistics window's rows up to date: this computer's figures
// read again when `force`, when something was recorded or when a minute
// has passed; other computers' as their engines last gave them (asked again
// every 30 s, without waiting). Each client's row in place, new clients
// added, those gone dropped.
void qvwin_stats_refresh(bool force)
{
    if (stats_view.window == nullptr)
        return;
    if (force || stats_generation != qvhist_generation() ||
        g_get_monotonic_time() - stats_read_at >= reread_us) {
        stats_generation = qvhist_generation();
        stats_read_at = g_get_monotonic_time();
        read_local();
    }
    show_rows();
    show_per_computer();
    Glib::ustring state = qvwin_history_state_text(local_read);
    stats_view.status->set_text(state.empty() ? export_said : state);
    show_size();
}

// Starts writing the CSV file; the window shows its progress and says how
// it ended.
qv_rc qvwin_stats_export(const char *path)
{
    char *error = nullptr;
    export_path = qvwin_utf8(path);
    qvhist_fleet_export fleet;
    const int count = qvfleet_count();
    if (count > 0) {
        fleet.here = qvfleet_label(0);
        for (int n = 1; n <= count; n++)
            for (const qvctl_client_figures &f : qvwin_remote_figures_of(n).figures.clients)
                fleet.others.push_back({qvfleet_label(n), f.host, f.command, f.stats});
    }
    unsigned job =
        qvhist_export_start(path, export_done, nullptr, &error, count > 0 ? &fleet : nullptr);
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
