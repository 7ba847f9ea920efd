// What the work-unit history shows: the history section of a client's
// details window (time left, units per period, time per unit, a chart of
// units per day) and the Statistics window with one row per client.
//
// The figures come from the database; they are read again only when
// something was recorded since (qvhist_generation) or a minute has passed,
// never per output line. The time left is kept in memory and is shown afresh
// at every refresh.
#include <algorithm>
#include <cmath>
#include <string>

#include "window/window.h"

struct qvwin_history {
    unsigned serial;
    Gtk::Label *current;
    Gtk::Label *day;
    Gtk::Label *week;
    Gtk::Label *month;
    Gtk::Label *mean;
    Gtk::Label *off;
    Gtk::DrawingArea *chart;
    qvhist_stats_t stats;
    unsigned seen_generation; // the history's generation the figures were read at
    gint64 seen_at;           // when, on the monotonic clock (microseconds)
};

namespace
{

const gint64 reread_us =
    static_cast<gint64>(60) * G_USEC_PER_SEC; // figures that move with time alone

// The Statistics window's model: a text to show and a number to sort by
// for each figure.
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
sigc::connection refresh_timer;

// ---- texts

Glib::ustring format_duration(double seconds)
{
    return qv_text_duration(seconds, QV_DURATION_MEASURED);
}

Glib::ustring format_units(int n)
{
    return qv_text_count(n, "%lld unit", "%lld units");
}

// A local time "2026-12-16 03:40", or "—" for none.
Glib::ustring format_time(gint64 t)
{
    return qv_text_date_minutes(static_cast<time_t>(t));
}

Glib::ustring format_number(double v, const char *format)
{
    if (v < 0)
        return "\u2014";
    char buf[64];
    (void)snprintf(buf, sizeof buf, format, v);
    return buf;
}

// ---- the chart of units per day

// What the chart shows, in words, for those who cannot see it.
Glib::ustring chart_description(const qvhist_stats_t &s)
{
    Glib::ustring text = _("Units finished per day over the last 30 days, oldest first: ");
    int total = 0;
    int most = 0;
    for (int k = 0; k < QVHIST_DAYS; k++) {
        text += std::to_string(s.per_day[k]) + (k + 1 < QVHIST_DAYS ? ", " : ". ");
        total += s.per_day[k];
        most = std::max(most, s.per_day[k]);
    }
    text += Glib::ustring::compose(_("Today %1, in all %2, most in one day %3."),
                                   s.per_day[QVHIST_DAYS - 1], total, most);
    return text;
}

// The colour of the bars: the theme's selection colour.
Gdk::RGBA chart_bar_colour(const Glib::RefPtr<Gtk::StyleContext> &style)
{
    Gdk::RGBA colour;
    if (!style->lookup_color("theme_selected_bg_color", colour))
        colour.set_rgba(0.2, 0.4, 0.7);
    return colour;
}

// Draws one small text at (x, y), its right edge there when right is set.
void chart_text(const Cairo::RefPtr<Cairo::Context> &cr, Gtk::Widget *area,
                const Glib::ustring &text, double x, double y, bool right)
{
    auto layout = area->create_pango_layout(text);
    int w = 0;
    int h = 0;
    layout->get_pixel_size(w, h);
    cr->move_to(right ? x - w : x, y);
    layout->show_in_cairo_context(cr);
}

// Draws the bars of client `serial`'s open details window.
bool chart_draw(const Cairo::RefPtr<Cairo::Context> &cr, unsigned serial)
{
    int idx = qv_client_find_serial(serial);
    if (idx < 0 || qvwin_expanded(idx) == nullptr || qvwin_expanded(idx)->history == nullptr)
        return true;
    const qvwin_history *h = qvwin_expanded(idx)->history;
    Gtk::Widget *area = h->chart;
    const double width = area->get_allocated_width();
    const double height = area->get_allocated_height();
    auto style = area->get_style_context();
    Gdk::RGBA fg = style->get_color(style->get_state());
    const double top = 16;
    const double bottom = 18;
    const double left = 4;
    const double right = 4;
    const double plot_h = height - top - bottom;
    const double bar_w = (width - left - right) / QVHIST_DAYS;
    int most = *std::max_element(h->stats.per_day, h->stats.per_day + QVHIST_DAYS);
    Gdk::Cairo::set_source_rgba(cr, chart_bar_colour(style));
    for (int k = 0; k < QVHIST_DAYS && most > 0; k++) {
        double bar_h = plot_h * h->stats.per_day[k] / most;
        cr->rectangle(left + k * bar_w + 1, top + plot_h - bar_h, std::max(1.0, bar_w - 2), bar_h);
    }
    cr->fill();
    cr->set_source_rgba(fg.get_red(), fg.get_green(), fg.get_blue(), 0.6);
    cr->set_line_width(1);
    cr->move_to(left, top + plot_h + 0.5);
    cr->line_to(width - right, top + plot_h + 0.5);
    cr->stroke();
    Gdk::Cairo::set_source_rgba(cr, fg);
    chart_text(cr, area, Glib::ustring::compose(_("most in a day: %1"), most), left, 0, false);
    chart_text(cr, area, _("30 days ago"), left, top + plot_h + 2, false);
    chart_text(cr, area, _("today"), width - right, top + plot_h + 2, true);
    return true;
}

// ---- the details window's section

// A name and value pair of the section; the value label is returned.
Gtk::Label *history_pair(Gtk::Grid &grid, const char *name, int row)
{
    auto *n = Gtk::make_managed<Gtk::Label>(name);
    n->set_xalign(1.0);
    n->set_margin_start(2);
    n->set_margin_end(2);
    grid.attach(*n, 0, row, 1, 1);
    auto *v = Gtk::make_managed<Gtk::Label>("");
    v->set_xalign(0.0);
    v->set_margin_start(5);
    grid.attach(*v, 1, row, 1, 1);
    // Screen readers say the name with the value.
    v->get_accessible()->add_relationship(Atk::RELATION_LABELLED_BY, n->get_accessible());
    n->get_accessible()->add_relationship(Atk::RELATION_LABEL_FOR, v->get_accessible());
    return v;
}

// Reads the client's figures again and shows them.
void history_show_stats(qvwin_history *h, int idx)
{
    qvhist_client_stats(idx, &h->stats);
    h->seen_generation = qvhist_generation();
    h->seen_at = g_get_monotonic_time();
    h->day->set_text(format_units(h->stats.units_24h));
    h->week->set_text(format_units(h->stats.units_7d));
    h->month->set_text(format_units(h->stats.units_30d));
    h->mean->set_text(format_duration(h->stats.mean_unit));
    h->chart->get_accessible()->set_description(chart_description(h->stats));
    h->chart->queue_draw();
    const char *why = qvhist_off_reason();
    h->off->set_text(
        why[0] ? Glib::ustring::compose(_("Work-unit history is off: %1"), qvwin_utf8(why)) : "");
    h->off->set_visible(why[0] != '\0');
}

// The refresh timer: keeps every open history view current. Stops itself
// once none is open.
bool refresh_tick()
{
    bool any = false;
    for (int i = 0; i <= qv_client_idx; i++) {
        if (qvwin_expanded(i) != nullptr && qvwin_expanded(i)->history) {
            qvwin_history_refresh(qvwin_expanded(i), i);
            any = true;
        }
    }
    if (stats_view.window != nullptr) {
        qvwin_stats_refresh(false);
        any = true;
    }
    return any;
}

// Makes sure the refresh timer runs.
void refresh_timer_start()
{
    if (!refresh_timer.connected())
        refresh_timer = Glib::signal_timeout().connect_seconds(sigc::ptr_fun(refresh_tick), 2);
}

// ---- the Statistics window

void stats_fill_row(const Gtk::TreeModel::Row &row, const qv_client_t *c, const qvhist_stats_t &s)
{
    row[scols.host] = qvwin_utf8(c->hostname);
    row[scols.units_7d] = s.units_7d;
    row[scols.per_day] = s.units_per_day;
    row[scols.per_day_text] = format_number(s.units_per_day, "%.1f");
    row[scols.mean] = s.mean_unit;
    row[scols.mean_text] = format_duration(s.mean_unit);
    row[scols.last] = s.last_finished;
    row[scols.last_text] = format_time(s.last_finished);
    row[scols.total] = s.totals_known ? s.total_units : -1;
    row[scols.total_text] = s.totals_known ? std::to_string(s.total_units) : "\u2014";
    row[scols.cpu] = s.totals_known ? s.cpu_hours : -1;
    row[scols.cpu_text] = s.totals_known ? format_number(s.cpu_hours, "%.1f") : "\u2014";
    row[scols.serial] = c->serial;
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

// "Export CSV…": asks for a file, then writes it.
void stats_export_clicked()
{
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
    Gtk::Window *w = stats_view.window;
    stats_view = qvwin_stats_view{};
    stats_store.reset();
    qvwin_window_dispose(w);
}

bool stats_delete_event(GdkEventAny * /*event*/)
{
    stats_close();
    return true;
}

// The buttons below the table.
Gtk::Box *stats_build_buttons()
{
    auto *box = Gtk::make_managed<Gtk::ButtonBox>(Gtk::ORIENTATION_HORIZONTAL);
    box->set_layout(Gtk::BUTTONBOX_END);
    box->set_spacing(6);
    auto *exp = Gtk::make_managed<Gtk::Button>(_("Export CSV\u2026"));
    exp->signal_clicked().connect(sigc::ptr_fun(stats_export_clicked));
    auto *close = Gtk::make_managed<Gtk::Button>(_("_Close"), true);
    close->signal_clicked().connect(sigc::ptr_fun(stats_close));
    box->pack_start(*exp, false, false, 0);
    box->pack_start(*close, false, false, 0);
    return box;
}

} // namespace

// The history section of a details window, below its work-unit section.
Gtk::Widget *qvwin_history_build(qv_expanded_widgets_t *w, const qv_client_t *c)
{
    auto *h = new qvwin_history{};
    h->serial = c->serial;
    auto *frame = Gtk::make_managed<Gtk::Frame>(_("History"));
    auto *grid = Gtk::make_managed<Gtk::Grid>();
    grid->set_row_spacing(2);
    grid->set_border_width(4);
    frame->add(*grid);
    h->current = history_pair(*grid, _("Current unit:"), 0);
    h->day = history_pair(*grid, _("Last 24 hours:"), 1);
    h->week = history_pair(*grid, _("Last 7 days:"), 2);
    h->month = history_pair(*grid, _("Last 30 days:"), 3);
    h->mean = history_pair(*grid, _("Time per unit:"), 4);
    h->chart = Gtk::make_managed<Gtk::DrawingArea>();
    h->chart->set_size_request(300, 90);
    h->chart->set_hexpand(true);
    h->chart->set_margin_top(6);
    h->chart->signal_draw().connect(sigc::bind(sigc::ptr_fun(chart_draw), c->serial));
    auto acc = h->chart->get_accessible();
    acc->set_name(_("Units per day, last 30 days"));
    acc->set_role(Atk::ROLE_CHART);
    grid->attach(*h->chart, 0, 5, 2, 1);
    h->off = Gtk::make_managed<Gtk::Label>("");
    h->off->set_xalign(0.0);
    h->off->set_line_wrap(true);
    grid->attach(*h->off, 0, 6, 2, 1);
    w->history = h;
    refresh_timer_start();
    return frame;
}

// Shows the current unit's progress and time left; the figures too when
// something was recorded since they were read, or a minute has passed.
void qvwin_history_refresh(qv_expanded_widgets_t *w, int idx)
{
    qvwin_history *h = w->history;
    if (h == nullptr)
        return;
    char text[128];
    qvhist_progress_text(idx, text, sizeof text);
    h->current->set_text(text[0] ? Glib::ustring(text) : Glib::ustring(_("none in progress")));
    if (h->seen_generation != qvhist_generation() ||
        g_get_monotonic_time() - h->seen_at >= reread_us)
        history_show_stats(h, idx);
}

void qvwin_history_free(qvwin_history *h)
{
    delete h;
}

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
    if (main_window != nullptr)
        win->set_transient_for(*main_window);
    win->signal_delete_event().connect(sigc::ptr_fun(stats_delete_event));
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
    box->pack_start(*stats_build_buttons(), false, false, 0);
    stats_view.window = win;
    qvwin_stats_refresh(true);
    win->show_all();
    refresh_timer_start();
}

// Fills the Statistics window's rows again (always when `force`, otherwise
// when something was recorded or a minute has passed). The sort order stays.
void qvwin_stats_refresh(bool force)
{
    if (stats_view.window == nullptr)
        return;
    if (!force && stats_generation == qvhist_generation() &&
        g_get_monotonic_time() - stats_read_at < reread_us)
        return;
    stats_generation = qvhist_generation();
    stats_read_at = g_get_monotonic_time();
    stats_store->clear();
    for (int i = 0; i <= qv_client_idx; i++) {
        qvhist_stats_t s;
        qvhist_client_stats(i, &s);
        stats_fill_row(*stats_store->append(), &qv_client_list[i], s);
    }
    const char *why = qvhist_off_reason();
    if (why[0] != '\0')
        stats_view.status->set_text(
            Glib::ustring::compose(_("Work-unit history is off: %1"), qvwin_utf8(why)));
}

// Writes the CSV file and says in the window how it went.
qv_rc qvwin_stats_export(const char *path)
{
    char *error = nullptr;
    qv_rc rc = qvhist_export_csv(path, &error);
    Glib::ustring said = rc == QV_RC_OK
                             ? Glib::ustring::compose(_("Exported to %1"), qvwin_utf8(path))
                             : Glib::ustring::compose(_("Could not export to %1: %2"),
                                                      qvwin_utf8(path), qvwin_utf8(error));
    g_free(error);
    if (stats_view.status != nullptr)
        stats_view.status->set_text(said);
    dbg(rc == QV_RC_OK ? QV_LVL_INFO : QV_LVL_ERROR, "%s\n", said.c_str());
    return rc;
}

const qvwin_stats_view *qvwin_stats_current()
{
    return &stats_view;
}
