// What the work-unit history shows in a client's details window: its
// section with the time left, units per period, time per unit and a chart of
// units per day; and the refresh timer of every view of the history (the
// Statistics window, statswin.cpp, too).
//
// The figures come from the database; they are read again only when
// something was recorded since (qvhist_generation) or a minute has passed,
// never per output line. The time left is kept in memory and is shown afresh
// at every refresh.
#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "window/stats.h"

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

sigc::connection refresh_timer;
// The sections of the open details windows.
std::set<qvwin_history *> open_sections;

// The open section of client `serial`, or null.
const qvwin_history *section_of(unsigned serial)
{
    for (const qvwin_history *h : open_sections)
        if (h->serial == serial)
            return h;
    return nullptr;
}

// ---- texts

Glib::ustring format_duration(double seconds)
{
    return qv_text_duration(seconds, QV_DURATION_MEASURED);
}

Glib::ustring format_units(int n)
{
    return qv_text_count(n, "%lld unit", "%lld units");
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
    const qvwin_history *h = section_of(serial);
    if (h == nullptr || qv_client_find_serial(serial) < 0)
        return true;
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

} // namespace

Glib::ustring qvwin_history_state_text(qv_rc read)
{
    const char *why = qvhist_off_reason();
    if (why[0] != '\0')
        return Glib::ustring::compose(_("Work-unit history is off: %1"), qvwin_utf8(why));
    if (read == QV_RC_HISTORY_UNAVAILABLE && qvhist_unavailable_reason()[0] != '\0')
        return Glib::ustring::compose(
            _("History unavailable for the moment (tried again shortly): %1"),
            qvwin_utf8(qvhist_unavailable_reason()));
    if (qvhist_waiting() != 0 || read == QV_RC_HISTORY_UNAVAILABLE)
        return _("Recording waits for a lock on the history file: what happens meanwhile is "
                 "kept and written once it is released.");
    return "";
}

namespace
{

// Reads the client's figures again and shows them. A read that fails keeps
// the figures shown and is tried again at the next tick.
void history_show_stats(qvwin_history *h, int idx)
{
    qvhist_stats_t s;
    const int computer = qv_client_get(idx)->computer;
    Glib::ustring said;
    if (computer != 0) {
        // Another computer's client: the figures its engine gave, looked at
        // again at every tick (they are in memory; asking is theirs).
        if (qvwin_remote_client_figures(idx, &s))
            h->stats = s;
        said = qvwin_remote_state_text(computer);
    } else {
        qv_rc rc = qvhist_client_stats(idx, &s);
        h->seen_generation = rc == QV_RC_HISTORY_UNAVAILABLE ? 0 : qvhist_generation();
        if (rc != QV_RC_HISTORY_UNAVAILABLE)
            h->stats = s;
        said = qvwin_history_state_text(rc);
    }
    h->seen_at = g_get_monotonic_time();
    h->day->set_text(format_units(h->stats.units_24h));
    h->week->set_text(format_units(h->stats.units_7d));
    h->month->set_text(format_units(h->stats.units_30d));
    h->mean->set_text(format_duration(h->stats.mean_unit));
    h->chart->get_accessible()->set_description(chart_description(h->stats));
    h->chart->queue_draw();
    h->off->set_text(said);
    h->off->set_visible(!said.empty());
}

// The refresh timer: keeps every open history view current. Stops itself
// once none is open.
bool refresh_tick()
{
    bool any = false;
    for (qvwin_history *h : open_sections) {
        const int idx = qv_client_find_serial(h->serial);
        if (idx >= 0) {
            qvwin_history_refresh(h, idx);
            any = true;
        }
    }
    if (qvwin_stats_current()->window != nullptr) {
        qvwin_stats_refresh(false);
        any = true;
    }
    return any;
}

} // namespace

void qvwin_history_timer_start()
{
    if (!refresh_timer.connected())
        refresh_timer = Glib::signal_timeout().connect_seconds(sigc::ptr_fun(refresh_tick), 2);
}

// The history section of a details window, below its work-unit section.
Gtk::Widget *qvwin_history_build(qvwin_history **out, const qv_client_t *c)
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
    open_sections.insert(h);
    *out = h;
    qvwin_history_timer_start();
    return frame;
}

// Shows the current unit's progress and time left; the figures too when
// something was recorded since they were read, or a minute has passed.
void qvwin_history_refresh(qvwin_history *h, int idx)
{
    if (h == nullptr)
        return;
    char text[128];
    qvhist_progress_text(idx, text, sizeof text);
    h->current->set_text(text[0] ? Glib::ustring(text) : Glib::ustring(_("none in progress")));
    if (h->seen_generation != qvhist_generation() || qv_client_is_copy(idx) ||
        g_get_monotonic_time() - h->seen_at >= reread_us)
        history_show_stats(h, idx);
}

void qvwin_history_free(qvwin_history *h)
{
    open_sections.erase(h);
    delete h;
}
