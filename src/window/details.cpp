// The client details window: what a client last reported about itself and
// its current work unit, kept current while the window is open.
//
// A client's window is open exactly while its slot (qvwin_expanded) is set.
// The window refers to its client by serial, never by index or pointer: a
// removal moves later clients down, and closing a window must clear the
// slot of its own client, never of whatever now sits in its old place.
#include <cmath>
#include <cstdint>
#include <new>

#include <map>

#include "window/details.h"

namespace
{

const char *const details_title_prefix = N_("quorvane client: ");
const size_t details_title_host_max = 59; // bytes of the host label in the title

// A label at columns left..right-1 of row top; align < 0 leaves the
// label's own alignment.
Gtk::Label *details_label(Gtk::Grid &grid, const Glib::ustring &text, int left, int right, int top,
                          double xalign, int xpad, int ypad)
{
    auto *label = Gtk::make_managed<Gtk::Label>(text);
    if (xalign >= 0.0) {
        label->set_xalign(xalign);
        label->set_yalign(0.0);
    }
    qvwin_pad(*label, xpad, ypad);
    grid.attach(*label, left, top, right - left, 1);
    return label;
}

// One name and value pair of the upper block; the value label is returned.
Gtk::Label *details_upper_pair(Gtk::Grid &grid, const char *name, int col, int row,
                               const char *value)
{
    details_label(grid, name, col, col + 1, row, 0.0, 2, 1);
    return details_label(grid, qvwin_utf8(value), col + 1, col + 2, row, 0.0, 5, 1);
}

// One name and value pair of the lower block: name right-aligned over
// columns 0..1, value over columns 3..4.
Gtk::Label *details_lower_pair(Gtk::Grid &grid, const char *name, int row,
                               const Glib::ustring &value)
{
    details_label(grid, name, 0, 2, row, 1.0, 2, 1);
    return details_label(grid, value, 3, 5, row, 0.0, 5, 1);
}

Glib::ustring details_float(const char *format, float value)
{
    char buf[80];
    (void)snprintf(buf, sizeof buf, format, static_cast<double>(value));
    return buf;
}

Glib::ustring details_int(int value)
{
    char buf[80];
    (void)snprintf(buf, sizeof buf, "%d", value);
    return buf;
}

// Rows 0 to 2: host, source, platform, recording date, version, coordinates.
void details_build_upper(Gtk::Grid &grid, qv_expanded_widgets_t *w, const qv_client_t *c)
{
    w->hostname = details_upper_pair(grid, _("Hostname:"), 0, 0, c->hostname);
    details_label(grid, " ", 2, 3, 0, -1.0, 2, 2);
    w->source = details_upper_pair(grid, _("Source:"), 3, 0, c->source);
    w->platform = details_upper_pair(grid, _("Platform:"), 0, 1, c->platform);
    w->recdate = details_upper_pair(grid, _("Date Recorded:"), 3, 1, c->recdate);
    w->version = details_upper_pair(grid, _("Version:"), 0, 2, c->version);
    w->coords = details_upper_pair(grid, _("Coordinates:"), 3, 2, c->coords);
}

// Rows 3 to 9: the separator, the work-unit values and a spacer. The task
// starts empty; the next refresh fills it in.
void details_build_lower(Gtk::Grid &grid, qv_expanded_widgets_t *w, const qv_client_t *c)
{
    auto *sep = Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_HORIZONTAL);
    qvwin_pad(*sep, 5, 8);
    grid.attach(*sep, 0, 3, 6, 1);
    w->task = details_lower_pair(grid, _("Task:"), 4, "");
    w->dop_shift_rt =
        details_lower_pair(grid, _("Doppler shift rate:"), 5, details_float("%f", c->dop_shift_rt));
    w->last_shift =
        details_lower_pair(grid, _("Last shift:"), 6, details_float("%f Hz/s", c->last_shift));
    w->fft_len = details_lower_pair(grid, _("FFT length:"), 7, details_int(c->fft_len));
    w->basefreq = details_lower_pair(grid, _("Base frequency:"), 8, qvwin_utf8(c->basefreq));
    details_label(grid, " ", 0, 1, 9, -1.0, 0, 0);
}

// Shows a percentage (0 to 100) on the bar as "NN% complete". Values outside
// that range, and NaN, leave the bar as it was.
void details_set_progress(Gtk::ProgressBar *bar, float completed)
{
    if (!(completed >= 0.0F && completed <= 100.0F))
        return;
    bar->set_fraction(completed / 100.0);
    char buf[80];
    (void)snprintf(buf, sizeof buf, _("%.0f%% complete"), static_cast<double>(completed));
    bar->set_text(buf);
}

// The progress bar below the table.
Gtk::ProgressBar *details_build_progress(Gtk::Box &box, const qv_client_t *c)
{
    auto *bar = Gtk::make_managed<Gtk::ProgressBar>();
    box.pack_start(*bar, true, true, 0);
    bar->set_orientation(Gtk::ORIENTATION_HORIZONTAL);
    bar->set_inverted(false);
    bar->set_show_text(true);
    // xgettext:no-c-format
    bar->set_text(_("0% complete"));
    details_set_progress(bar, c->completed);
    return bar;
}

// Builds the window of client c into w and shows it.
void details_build(qv_expanded_widgets_t *w, const qv_client_t *c)
{
    w->serial = c->serial;
    w->toplevel = new Gtk::Window(Gtk::WINDOW_TOPLEVEL);
    w->toplevel->set_title(qvwin_details_title(c->hostname));
    w->toplevel->signal_delete_event().connect(
        sigc::bind(sigc::ptr_fun(&expanded_delete_event), w->toplevel, c->serial));
    // Over the main window, which stays usable beside it.
    if (qvwin_main_window() != nullptr) {
        w->toplevel->set_transient_for(*qvwin_main_window());
        w->toplevel->set_position(Gtk::WIN_POS_CENTER_ON_PARENT);
    }
    qvwin_close_keys(w->toplevel, [window = w->toplevel, serial = c->serial] {
        expanded_delete_event(nullptr, window, serial);
    });
    w->toplevel->set_border_width(5);
    auto *vbox = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
    w->toplevel->add(*vbox);
    auto *grid = Gtk::make_managed<Gtk::Grid>();
    vbox->pack_start(*grid, true, true, 0);
    details_build_upper(*grid, w, c);
    details_build_lower(*grid, w, c);
    w->progress = details_build_progress(*vbox, c);
    qvwin_details_build_process(*vbox, w);
    vbox->pack_start(*qvwin_history_build(&w->history, c), false, true, 0);
    w->toplevel->show_all();
}

} // namespace

Glib::ustring qvwin_details_title(const char *hostname)
{
    Glib::ustring host = qvwin_utf8(hostname);
    const char *s = host.c_str();
    size_t n = host.bytes();
    if (n > details_title_host_max) {
        n = details_title_host_max;
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
            n--; // s[n] continues a character: cut before that character
    }
    return Glib::ustring(_(details_title_prefix)) + Glib::ustring(std::string(s, n));
}

void expand_button_callback(Gtk::Widget * /*widget*/, int idx)
{
    qv_client_t *c = qv_client_get(idx);
    if (c == nullptr) {
        dbg(QV_LVL_ERROR, _("expand_button_callback() got request for invalid client (%d)\n"), idx);
        return;
    }
    if (qvwin_expanded(c->index) != nullptr) { // one window per client
        qvwin_expanded(c->index)->toplevel->present();
        return;
    }
    auto *w = new (std::nothrow) qv_expanded_widgets_t{};
    if (w == nullptr) {
        const int size = static_cast<int>(sizeof(qv_expanded_widgets_t));
        dbg(QV_LVL_ERROR,
            qv_ngettext("expand_button_callback() was unable to allocate %d byte.\n",
                        "expand_button_callback() was unable to allocate %d bytes.\n",
                        static_cast<unsigned long>(size)),
            size);
        return;
    }
    details_build(w, c);
    qvwin_expanded(c->index) = w;
    qvwin_details_process_refresh(idx, w);
    qvwin_history_refresh(w->history, idx);
}

namespace
{
std::map<unsigned, qv_expanded_widgets_t *> open_details; // by client serial

// The open details window of client idx, null when none; unlike
// qvwin_expanded it adds no entry, so the window's handling of each change
// of a client stays a look-up in the few windows open.
qv_expanded_widgets_t *open_details_of(int idx)
{
    if (idx < 0 || idx > qv_client_idx)
        return nullptr;
    const auto it = open_details.find(qv_client_list[idx].serial);
    return it != open_details.end() ? it->second : nullptr;
}
} // namespace

qv_rc qvwin_details_change(int idx)
{
    qv_client_t *c = qv_client_get(idx);
    if (c == nullptr)
        return QV_RC_BAD_INDEX;
    qv_expanded_widgets_t *w = open_details_of(c->index);
    if (w == nullptr)
        return QV_RC_NOT_EXPANDED;
    dbgc(idx, QV_LVL_DIAG, "Updating details for client %d (exp=0x%8x)\n", idx,
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(w)));
    w->toplevel->set_title(qvwin_details_title(c->hostname)); // follows a renaming Edit
    w->hostname->set_text(qvwin_utf8(c->hostname));
    w->platform->set_text(qvwin_utf8(c->platform));
    w->version->set_text(qvwin_utf8(c->version));
    w->source->set_text(qvwin_utf8(c->source));
    w->recdate->set_text(qvwin_utf8(c->recdate));
    w->coords->set_text(qvwin_utf8(c->coords));
    w->task->set_text(qvwin_utf8(c->task));
    w->dop_shift_rt->set_text(details_float("%f", c->dop_shift_rt));
    w->last_shift->set_text(details_float("%f Hz/s", c->last_shift));
    w->fft_len->set_text(details_int(c->fft_len));
    w->basefreq->set_text(qvwin_utf8(c->basefreq));
    details_set_progress(w->progress, c->completed);
    qvwin_details_process_refresh(idx, w);
    qvwin_history_refresh(w->history, idx);
    return QV_RC_OK;
}

// Closes a details window. Its client is found again by serial, so a
// removal of an earlier client since the window opened makes no difference.
bool expanded_delete_event(GdkEventAny * /*event*/, Gtk::Window *window, unsigned serial)
{
    int idx = qv_client_find_serial(serial);
    qv_client_t *c = idx >= 0 ? &qv_client_list[idx] : nullptr;
    if (c != nullptr && qvwin_expanded(c->index) != nullptr &&
        qvwin_expanded(c->index)->toplevel == window) {
        qvwin_details_destroy(qvwin_expanded(c->index));
        qvwin_expanded(c->index) = nullptr;
    } else {
        qvwin_window_dispose(window); // a window no client claims: just close it
    }
    return true; // disposed of above; GTK must not destroy it a second time
}

qv_expanded_widgets_t *&qvwin_expanded(int idx)
{
    static qv_expanded_widgets_t *none;
    if (idx < 0 || idx > qv_client_idx) {
        none = nullptr;
        return none;
    }
    return open_details[qv_client_list[idx].serial];
}

// The client of this serial is gone: its details window goes with it.
void qvwin_details_gone(unsigned serial)
{
    auto it = open_details.find(serial);
    if (it == open_details.end())
        return;
    qvwin_details_destroy(it->second);
    open_details.erase(it);
}

void qvwin_details_destroy(qv_expanded_widgets_t *expanded)
{
    if (expanded == nullptr)
        return;
    qvwin_window_dispose(expanded->toplevel);
    qvwin_history_free(expanded->history);
    delete expanded;
}

void qvwin_details_show(int idx)
{
    const qv_client_t *c = qv_client_get(idx);
    if (c == nullptr)
        return;
    if (qvwin_expanded(c->index) != nullptr && qvwin_expanded(c->index)->toplevel != nullptr)
        qvwin_expanded(c->index)->toplevel->present();
    else
        expand_button_callback(nullptr, idx);
}

void qvwin_details_expand(int idx)
{
    const qv_client_t *c = qv_client_get(idx);
    if (c == nullptr)
        return;
    if (qvwin_expanded(c->index) != nullptr)
        dbgc(idx, QV_LVL_WARN, _("%s is already expanded.\n"), c->hostname ? c->hostname : "");
    else
        expand_button_callback(nullptr, idx);
}

void qvwin_details_state_change(int idx)
{
    const qv_client_t *c = qv_client_get(idx);
    qv_expanded_widgets_t *w = c != nullptr ? open_details_of(c->index) : nullptr;
    if (w != nullptr)
        qvwin_details_process_refresh(idx, w);
}
