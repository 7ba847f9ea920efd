// The Add/Edit client dialog: one window that adds a client or changes the
// host label, command, restart delay, crash options and priority of an
// existing one.
//
// At most one dialog is open at a time. Its widgets live in the one record
// `addinfo`, which is cleared the moment the dialog closes, so an " OK " can
// never read the widgets of another dialog or of a destroyed one. An Edit
// dialog remembers its client by serial: the selection may change and a
// removal may move the client while the dialog is open.
#include <cstdarg>
#include <cstdlib>
#include <string>

#include "window/dialog.h"

namespace
{

add_info_t addinfo; // all null while no dialog is open

const char *const add_default_host = "hostname";
const char *const add_default_cmd = "ssh -t hostname setistart /usr/local/seti";

// The values a dialog opens with.
struct add_initial {
    Glib::ustring title;
    Glib::ustring hostname;
    Glib::ustring seticmd;
    Glib::ustring delay;
    bool autores;
    bool remove_work;
    int priority;
    Glib::ustring hostname_note; // why the host entry shows a copy; empty when whole
    Glib::ustring seticmd_note;
};

// The host and command entries take this many characters: the table's own
// limit, which a window's Add and Edit over the bus are held to as well.
constexpr int add_text_max = QV_CLIENT_TEXT_MAX;

// The delay as the entry shows it: "%d", at most 8 characters (the entry
// then keeps its first 5).
Glib::ustring add_delay_text(int delay)
{
    char buf[10];
    (void)snprintf(buf, 9, "%d", delay);
    return buf;
}

// Initial values for Add mode.
add_initial add_initial_new()
{
    return {_("Add Client"),
            add_default_host,
            add_default_cmd,
            "600",
            true,
            false,
            QV_PRIORITY_IDLE,
            "",
            ""};
}

// The field an entry shows a copy of.
enum copy_field { copy_host, copy_command };

// A note with the field's length in it, in the form its language uses.
Glib::ustring copy_count_note(const char *format, ...) __attribute__((format(printf, 1, 2)));

Glib::ustring copy_count_note(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    gchar *text = g_strdup_vprintf(format, args);
    va_end(args);
    Glib::ustring out(text);
    g_free(text);
    return out;
}

// Why an entry cannot show `text` whole (longer than the entry takes, not
// valid UTF-8, or both), or "" when it can.
Glib::ustring add_copy_note(const char *text, copy_field field)
{
    if (text == nullptr)
        return "";
    const bool valid = g_utf8_validate(text, -1, nullptr);
    const Glib::ustring shown = qvwin_utf8(text);
    const int length = static_cast<int>(shown.length());
    const auto form = static_cast<unsigned long>(length);
    const bool long_ = length > add_text_max;
    if (valid && !long_)
        return "";
    const bool host = field == copy_host;
    if (!long_)
        return host ? _("Showing a repaired copy: the host name is not valid UTF-8. It is kept "
                        "unchanged and cannot be edited here.")
                    : _("Showing a repaired copy: the command is not valid UTF-8. It is kept "
                        "unchanged and cannot be edited here.");
    if (valid)
        return host ? copy_count_note(
                          qv_ngettext("Showing a shortened copy: the host name is %d character "
                                      "long. It is kept unchanged and cannot be edited here.",
                                      "Showing a shortened copy: the host name is %d characters "
                                      "long. It is kept unchanged and cannot be edited here.",
                                      form),
                          length)
                    : copy_count_note(
                          qv_ngettext("Showing a shortened copy: the command is %d character "
                                      "long. It is kept unchanged and cannot be edited here.",
                                      "Showing a shortened copy: the command is %d characters "
                                      "long. It is kept unchanged and cannot be edited here.",
                                      form),
                          length);
    return host ? copy_count_note(
                      qv_ngettext("Showing a shortened and repaired copy: the host name is not "
                                  "valid UTF-8 and it is %d character long. It is kept unchanged "
                                  "and cannot be edited here.",
                                  "Showing a shortened and repaired copy: the host name is not "
                                  "valid UTF-8 and it is %d characters long. It is kept unchanged "
                                  "and cannot be edited here.",
                                  form),
                      length)
                : copy_count_note(
                      qv_ngettext("Showing a shortened and repaired copy: the command is not "
                                  "valid UTF-8 and it is %d character long. It is kept unchanged "
                                  "and cannot be edited here.",
                                  "Showing a shortened and repaired copy: the command is not "
                                  "valid UTF-8 and it is %d characters long. It is kept unchanged "
                                  "and cannot be edited here.",
                                  form),
                      length);
}

// Initial values for Edit mode, taken from client c.
add_initial add_initial_edit(const qv_client_t *c)
{
    return {_("Edit Client"),
            qvwin_utf8(c->hostname),
            qvwin_utf8(c->seticmd),
            add_delay_text(c->delay),
            c->autores != 0,
            c->remove_work != 0,
            c->priority,
            add_copy_note(c->hostname, copy_host),
            add_copy_note(c->seticmd, copy_command)};
}

// Attaches w to the grid at columns left..right-1 of row top.
void add_attach(Gtk::Grid &grid, Gtk::Widget &w, int left, int right, int top, int xpad, int ypad)
{
    qvwin_pad(w, xpad, ypad);
    grid.attach(w, left, top, right - left, 1);
}

// A name label, left and top aligned, in columns 0..3 of a row.
void add_name_label(Gtk::Grid &grid, const char *text, int row)
{
    auto *label = Gtk::make_managed<Gtk::Label>(text);
    label->set_xalign(0.0);
    label->set_yalign(0.0);
    add_attach(grid, *label, 0, 4, row, 2, 2);
}

// An entry of at most maxlen characters with the requested width, holding text.
Gtk::Entry *add_entry(Gtk::Grid &grid, int right, int row, int maxlen, int width,
                      const Glib::ustring &text)
{
    auto *entry = Gtk::make_managed<Gtk::Entry>();
    entry->set_max_length(maxlen);
    entry->set_width_chars(1); // the requested width decides, not a default
    entry->set_size_request(width, -1);
    entry->set_text(text);
    entry->set_activates_default(true);
    add_attach(grid, *entry, 4, right, row, 2, 2);
    return entry;
}

// A check button across columns 0..5 of a row.
Gtk::CheckButton *add_check(Gtk::Grid &grid, const char *text, int row, bool active)
{
    auto *check = Gtk::make_managed<Gtk::CheckButton>(text);
    check->set_active(active);
    add_attach(grid, *check, 0, 6, row, 1, 1);
    return check;
}

// The "Run at:" row: the client's priority, from its next start.
Gtk::ComboBoxText *add_priority(Gtk::Grid &grid, int row, int priority)
{
    add_name_label(grid, _("Run at:"), row);
    auto *combo = Gtk::make_managed<Gtk::ComboBoxText>();
    combo->append(_("normal priority"));
    combo->append(_("low priority"));
    combo->append(_("idle priority"));
    combo->set_active(priority);
    combo->set_tooltip_text(
        _("Low: nice 10. Idle: nice 19, and run only when nothing else wants the processor. "
          "Takes effect from the client's next start; for a client run through ssh, only the "
          "local ssh is affected."));
    add_attach(grid, *combo, 4, 23, row, 2, 2);
    return combo;
}

// A field the dialog can only show a copy of: the entry is read-only and a
// note under it says so. Returns the note, or null for a field shown whole.
Gtk::Label *add_copy_field(Gtk::Grid &grid, Gtk::Entry *entry, int row, const Glib::ustring &note)
{
    if (note.empty())
        return nullptr;
    entry->set_editable(false);
    auto *label = Gtk::make_managed<Gtk::Label>(note);
    label->set_xalign(0.0);
    label->set_line_wrap(true);
    label->set_max_width_chars(50);
    add_attach(grid, *label, 4, 23, row, 2, 2);
    return label;
}

// The rows of host, command and delay, and the two crash options; returns
// the next free row.
int add_build_fields(Gtk::Grid &grid, const add_initial &init)
{
    int row = 0;
    add_name_label(grid, _("Hostname:"), row);
    addinfo.hostname = add_entry(grid, 23, row++, add_text_max, 250, init.hostname);
    addinfo.hostname_note = add_copy_field(grid, addinfo.hostname, row, init.hostname_note);
    row += addinfo.hostname_note != nullptr ? 1 : 0;
    add_name_label(grid, _("Seti@Home command:"), row);
    addinfo.seticmd = add_entry(grid, 23, row++, add_text_max, 50, init.seticmd);
    addinfo.seticmd_note = add_copy_field(grid, addinfo.seticmd, row, init.seticmd_note);
    row += addinfo.seticmd_note != nullptr ? 1 : 0;
    add_name_label(grid, _("Delay between restarts:"), row);
    addinfo.delay = add_entry(grid, 6, row++, 5, 80, init.delay);
    addinfo.autores = add_check(grid, _("Restart upon crash?"), row++, init.autores);
    addinfo.remove_work =
        add_check(grid, _("Remove work units upon crash?"), row++, init.remove_work);
    addinfo.priority = add_priority(grid, row++, init.priority);
    // What the entries hold now (cut to their lengths): the values shown.
    addinfo.shown_hostname = addinfo.hostname->get_text();
    addinfo.shown_seticmd = addinfo.seticmd->get_text();
    addinfo.shown_delay = addinfo.delay->get_text();
    addinfo.shown_autores = init.autores;
    addinfo.shown_remove_work = init.remove_work;
    addinfo.shown_priority = init.priority;
    return row;
}

// The " OK " and " Cancel " buttons, in their box across the dialog.
void add_build_buttons(Gtk::Grid &grid, int row)
{
    auto *box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
    box->set_homogeneous(true);
    auto *ok = Gtk::make_managed<Gtk::Button>(_(" OK "));
    auto *cancel = Gtk::make_managed<Gtk::Button>(_(" Cancel "));
    box->pack_start(*ok, true, true, 10);
    box->pack_start(*cancel, true, true, 10);
    ok->signal_clicked().connect(sigc::bind(sigc::ptr_fun(&add_ok_callback), ok, &addinfo));
    cancel->signal_clicked().connect(
        sigc::bind(sigc::ptr_fun(&add_cancel_callback), cancel, addinfo.dialog));
    add_attach(grid, *box, 0, 23, row, 4, 4);
    ok->set_can_default(true);
    ok->grab_default(); // Enter in an entry presses " OK "
}

// Forgets the open dialog and disposes of its window.
void add_close()
{
    Gtk::Window *dialog = addinfo.dialog;
    addinfo = add_info_t{};
    if (dialog != nullptr)
        qvwin_window_dispose(dialog);
}

// The window manager's close: the same as " Cancel ".
bool add_delete_event(GdkEventAny * /*event*/)
{
    add_close();
    return true; // disposed of above; GTK must not destroy it a second time
}

// Escape is " Cancel ", as in every dialog of the desktop.
bool add_key_press(GdkEventKey *event)
{
    if (event->keyval != GDK_KEY_Escape)
        return false;
    add_close();
    return true;
}

// Builds and shows the dialog with its initial values.
void add_open(const add_initial &init, int is_new, unsigned serial)
{
    addinfo = add_info_t{};
    addinfo.new_ = is_new;
    addinfo.serial = serial;
    addinfo.dialog = new Gtk::Window(Gtk::WINDOW_TOPLEVEL);
    addinfo.dialog->set_title(init.title);
    addinfo.dialog->set_border_width(5);
    if (qvwin_main_window() != nullptr) // kept above the main window, which stays usable
        addinfo.dialog->set_transient_for(*qvwin_main_window());
    addinfo.dialog->signal_delete_event().connect(sigc::ptr_fun(&add_delete_event));
    addinfo.dialog->signal_key_press_event().connect(sigc::ptr_fun(&add_key_press), false);

    auto *vbox = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
    addinfo.dialog->add(*vbox);
    auto *grid = Gtk::make_managed<Gtk::Grid>();
    vbox->pack_start(*grid, true, true, 0);
    add_build_buttons(*grid, add_build_fields(*grid, init));
    addinfo.dialog->show_all();
}

// The delay entry's text read as a decimal number: leading blanks and a sign
// allowed, reading stops at the first non-digit, no digit at all gives 0.
int add_read_delay(const Glib::ustring &text)
{
    return static_cast<int>(strtol(text.c_str(), nullptr, 10));
}

// The values of the open dialog, and which of them the user changed.
struct add_values {
    std::string hostname;
    std::string seticmd;
    int delay;
    int autores;
    int remove_work;
    int priority;
    bool changed_hostname, changed_seticmd, changed_delay, changed_autores, changed_remove_work,
        changed_priority;
};

add_values add_read(const add_info_t *info)
{
    add_values v{info->hostname->get_text(),
                 info->seticmd->get_text(),
                 add_read_delay(info->delay->get_text()),
                 info->autores->get_active() ? 1 : 0,
                 info->remove_work->get_active() ? 1 : 0,
                 info->priority->get_active_row_number(),
                 true,
                 true,
                 true,
                 true,
                 true,
                 true};
    if (info->new_ == 0) {
        v.changed_hostname = info->hostname->get_text() != info->shown_hostname;
        v.changed_seticmd = info->seticmd->get_text() != info->shown_seticmd;
        v.changed_delay = info->delay->get_text() != info->shown_delay;
        v.changed_autores = (v.autores != 0) != info->shown_autores;
        v.changed_remove_work = (v.remove_work != 0) != info->shown_remove_work;
        v.changed_priority = v.priority != info->shown_priority;
    }
    return v;
}

// The host and command that " OK " would leave client c with: what was
// typed, or the client's own text where the field was not changed.
bool add_leaves_empty(const add_values &v, const qv_client_t *c)
{
    const char *host = v.changed_hostname || c == nullptr ? v.hostname.c_str() : c->hostname;
    const char *cmd = v.changed_seticmd || c == nullptr ? v.seticmd.c_str() : c->seticmd;
    return host == nullptr || *host == '\0' || cmd == nullptr || *cmd == '\0';
}

// The changed values as settings for the actions (in Add mode every value
// counts as changed).
qv_client_settings add_settings(const add_values &v)
{
    qv_client_settings s;
    s.fields = (v.changed_hostname ? QV_F_HOSTNAME : 0U) | (v.changed_seticmd ? QV_F_SETICMD : 0U) |
               (v.changed_delay ? QV_F_DELAY : 0U) | (v.changed_autores ? QV_F_AUTORES : 0U) |
               (v.changed_remove_work ? QV_F_REMOVE_WORK : 0U) |
               (v.changed_priority && v.priority >= 0 ? QV_F_PRIORITY : 0U);
    s.has_hostname = true;
    s.has_seticmd = true;
    s.hostname = v.hostname;
    s.seticmd = v.seticmd;
    s.delay = v.delay;
    s.autores = v.autores;
    s.remove_work = v.remove_work;
    s.priority = v.priority;
    return s;
}

} // namespace

void qvwin_dialog_add()
{
    if (addinfo.dialog != nullptr) {
        addinfo.dialog->present();
        return;
    }
    add_open(add_initial_new(), 1, 0);
}

void qvwin_dialog_edit(int idx)
{
    if (addinfo.dialog != nullptr) {
        addinfo.dialog->present();
        return;
    }
    const qv_client_t *c = qv_client_get(idx); // reports a bad index
    if (c != nullptr)
        add_open(add_initial_edit(c), 0, c->serial);
}

// The values are checked before anything is written, so an empty host label
// or command never reaches the table, the list or the run-control file, and
// an edited client keeps its earlier values when the check fails. An Edit
// writes only the fields the user changed.
void add_ok_callback(Gtk::Widget * /*widget*/, add_info_t *info)
{
    if (info == nullptr || info->dialog == nullptr)
        return; // no dialog open: nothing to read
    int idx = -1;
    if (info->new_ == 0) {
        idx = qv_client_find_serial(info->serial);
        if (idx < 0) {
            dbg(QV_LVL_ERROR,
                _("The client being edited has been removed; nothing was changed.\n"));
            add_close();
            return;
        }
    }
    const add_values v = add_read(info);
    if (add_leaves_empty(v, info->new_ != 0 ? nullptr : qv_client_get(idx))) {
        dbg(QV_LVL_ERROR, _("You must enter both 'hostname' and 'Seti@Home command'!\n"));
        return;
    }
    // Add: a new entry at the end of the table (its row appended), refused
    // when no memory is left for it. Edit: the dialog's own client, wherever it
    // is now, gets the values; the changes they make reach its row as events
    // (its note follows the restart settings).
    if (info->new_ != 0) {
        if (qv_actions_get().add(add_settings(v)) == 0)
            return;
    } else {
        qv_actions_get().edit(info->serial, add_settings(v));
    }
    add_close();
}

void add_cancel_callback(Gtk::Widget * /*widget*/, Gtk::Window *dialog)
{
    if (dialog != nullptr && dialog == addinfo.dialog)
        add_close();
}

add_info_t *qvwin_dialog_info()
{
    return addinfo.dialog != nullptr ? &addinfo : nullptr;
}
