// The Preferences window: every setting of settings.ini that the table of
// settings offers (qvsettings_table), each with its title, its control, its
// default and the line that explains it, grouped as the file groups them. A
// change applies at once and is kept (the settings write it a moment later):
// the engine's settings through its set_setting action, which checks them,
// the window's own here.
// The window is made from the table alone: a new setting is a row there.
//
// Some settings have a control of their own in the main window too (the
// notifications switch, the log's times and levels): whichever is changed,
// the other follows (qvwin_prefs_setting_changed, from the event stream).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "window/logpane.h"
#include "window/notify.h"
#include "window/prefs.h"

namespace
{

// One setting's row: the table's row and the control that shows its value.
struct pref_row {
    const qvsettings_def *def = nullptr;
    Gtk::SpinButton *spin = nullptr;
    Gtk::Switch *toggle = nullptr;
    Gtk::ComboBoxText *choice = nullptr;
    Gtk::Entry *entry = nullptr;
    std::vector<std::string> values; // a choice's values, in the combo's order
};

Gtk::Window *prefs_window = nullptr;
std::vector<pref_row> rows;
bool syncing = false; // the controls are being set from the settings
// The tallest the settings' part of the window grows before it scrolls.
constexpr int PREFS_MAX_HEIGHT = 640;

// A group's heading: its own word for the groups there are, else the
// group's name with a capital.
std::string group_title(const char *group)
{
    static const struct {
        const char *group, *title;
    } known[] = {{"restart", N_("Restarts")}, {"stop", N_("Stopping")},
                 {"watch", N_("Watching")},   {"notifications", N_("Notifications")},
                 {"log", N_("Log")},          {"history", N_("History")},
                 {"list", N_("List")},        {"computing", N_("When to compute")},
                 {"engine", N_("Engine")}};
    for (const auto &k : known)
        if (strcmp(k.group, group) == 0)
            return _(k.title);
    std::string t = group;
    if (!t.empty())
        t[0] = static_cast<char>(g_ascii_toupper(t[0]));
    return t;
}

// The value and label pairs of a choice row.
std::vector<std::pair<std::string, std::string>> choices_of(const qvsettings_def *d)
{
    std::vector<std::pair<std::string, std::string>> out;
    gchar **items = g_strsplit(d->choices != nullptr ? d->choices : "", ";", -1);
    for (gchar **it = items; *it != nullptr; it++) {
        const char *bar = strchr(*it, '|');
        if (bar == nullptr)
            out.emplace_back(*it, *it);
        else
            out.emplace_back(std::string(*it, static_cast<size_t>(bar - *it)), bar + 1);
    }
    g_strfreev(items);
    return out;
}

// "Default: 10 minutes", in the control's own words.
std::string default_text(const qvsettings_def *d)
{
    switch (d->kind) {
    case QVSET_BOOL: return strcmp(d->fallback, "true") == 0 ? _("Default: on") : _("Default: off");
    case QVSET_INT:
        if (d->unit != nullptr)
            // TRANSLATORS: a number and what it counts ("minutes").
            return qv_text_printf(_("Default: %s %s"), d->fallback, _(d->unit));
        break;
    case QVSET_CHOICE:
        for (const auto &[value, label] : choices_of(d))
            if (value == d->fallback)
                return qv_text_printf(_("Default: %s"), _(label.c_str()));
        break;
    case QVSET_STRING:
    case QVSET_TIME: break;
    }
    return qv_text_printf(_("Default: %s"), d->fallback);
}

// Sets a row's control to the setting's value.
void show_value(pref_row &r)
{
    const qvsettings_def *d = r.def;
    if (r.spin != nullptr) {
        const int v = qvsettings_int(d->group, d->key);
        if (r.spin->get_value_as_int() != v)
            r.spin->set_value(v);
    } else if (r.toggle != nullptr) {
        const bool v = qvsettings_bool(d->group, d->key) != 0;
        if (r.toggle->get_active() != v)
            r.toggle->set_active(v);
    } else if (r.choice != nullptr) {
        const std::string v = qvsettings_text(d->group, d->key);
        for (size_t i = 0; i < r.values.size(); i++)
            if (r.values[i] == v && r.choice->get_active_row_number() != static_cast<int>(i))
                r.choice->set_active(static_cast<int>(i));
    } else if (r.entry != nullptr) {
        const Glib::ustring v = qvwin_utf8(qvsettings_text(d->group, d->key).c_str());
        if (r.entry->get_text() != v)
            r.entry->set_text(v);
    }
}

// A control was changed by the user: the setting takes its value. One of
// the engine's goes through its set_setting action, which may refuse it
// (said in the log): the control shows the value kept again. A window's
// own setting is this window's to keep.
void control_changed(size_t i)
{
    if (syncing || i >= rows.size())
        return;
    pref_row &r = rows[i];
    const qvsettings_def *d = r.def;
    std::string value;
    if (r.spin != nullptr) {
        r.spin->update();
        value = std::to_string(r.spin->get_value_as_int());
    } else if (r.toggle != nullptr) {
        value = r.toggle->get_active() ? "true" : "false";
    } else if (r.choice != nullptr) {
        const int at = r.choice->get_active_row_number();
        if (at < 0 || at >= static_cast<int>(r.values.size()))
            return;
        value = r.values[static_cast<size_t>(at)];
    } else if (r.entry != nullptr) {
        value = r.entry->get_text();
    }
    if (d->owner == QVSET_WINDOW) {
        qvsettings_set_string(d->group, d->key, value.c_str());
    } else if (!qv_actions_get().set_setting(d->group, d->key, value.c_str())) {
        syncing = true;
        show_value(r);
        syncing = false;
    }
}

// The control of one setting, connected to its row.
Gtk::Widget *build_control(pref_row &r, size_t i)
{
    const qvsettings_def *d = r.def;
    switch (d->kind) {
    case QVSET_INT: {
        auto *box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
        r.spin = Gtk::make_managed<Gtk::SpinButton>();
        r.spin->set_range(d->min, d->max);
        r.spin->set_increments(1, 10);
        r.spin->set_digits(0);
        r.spin->set_numeric(true);
        r.spin->signal_value_changed().connect(sigc::bind(sigc::ptr_fun(control_changed), i));
        box->pack_start(*r.spin, false, false, 0);
        if (d->unit != nullptr)
            box->pack_start(*Gtk::make_managed<Gtk::Label>(_(d->unit)), false, false, 0);
        return box;
    }
    case QVSET_BOOL: {
        r.toggle = Gtk::make_managed<Gtk::Switch>();
        r.toggle->set_halign(Gtk::ALIGN_START);
        r.toggle->property_active().signal_changed().connect(
            sigc::bind(sigc::ptr_fun(control_changed), i));
        return r.toggle;
    }
    case QVSET_CHOICE: {
        r.choice = Gtk::make_managed<Gtk::ComboBoxText>();
        for (const auto &[value, label] : choices_of(d)) {
            r.values.push_back(value);
            r.choice->append(_(label.c_str()));
        }
        r.choice->set_halign(Gtk::ALIGN_START);
        r.choice->signal_changed().connect(sigc::bind(sigc::ptr_fun(control_changed), i));
        return r.choice;
    }
    case QVSET_STRING:
    case QVSET_TIME: break;
    }
    r.entry = Gtk::make_managed<Gtk::Entry>();
    r.entry->signal_activate().connect(sigc::bind(sigc::ptr_fun(control_changed), i));
    r.entry->signal_focus_out_event().connect(
        [i](GdkEventFocus *) {
            control_changed(i);
            return false;
        },
        false);
    return r.entry;
}

// A label of the window's own text.
Gtk::Label *label(const std::string &text, float xalign)
{
    auto *l = Gtk::make_managed<Gtk::Label>(text);
    l->set_xalign(xalign);
    return l;
}

// A title with a mnemonic: its first letter or digit whose key no other
// control of the window uses yet (none when every one is taken).
std::string with_mnemonic(const char *text, std::vector<gunichar> &used)
{
    std::string out;
    bool marked = false;
    for (const char *p = text; *p != '\0'; p = g_utf8_next_char(p)) {
        const gunichar ch = g_utf8_get_char(p);
        const gunichar key = g_unichar_tolower(ch);
        if (!marked && g_unichar_isalnum(ch) &&
            std::find(used.begin(), used.end(), key) == used.end()) {
            out += '_';
            used.push_back(key);
            marked = true;
        }
        if (ch == '_')
            out += '_'; // a plain underscore
        out.append(p, static_cast<size_t>(g_utf8_next_char(p) - p));
    }
    return out;
}

// The key of a text's mnemonic ("_Close": c), or 0.
gunichar mnemonic_of(const char *text)
{
    const char *u = strchr(text, '_');
    return u != nullptr && u[1] != '\0' ? g_unichar_tolower(g_utf8_get_char(u + 1)) : 0;
}

// The grid of every setting the table offers, under its group's heading.
Gtk::Grid *build_grid()
{
    // Each title's mnemonic moves the focus to its control; the Close
    // button keeps its own.
    std::vector<gunichar> used{mnemonic_of(_("_Close"))};
    auto *grid = Gtk::make_managed<Gtk::Grid>();
    grid->set_row_spacing(4);
    grid->set_column_spacing(12);
    grid->set_border_width(12);
    int n = 0;
    const qvsettings_def *table = qvsettings_table(&n);
    rows.clear();
    for (int i = 0; i < n; i++)
        if (table[i].shown) {
            pref_row r;
            r.def = &table[i];
            rows.push_back(r);
        }
    int line = 0;
    const char *group = nullptr;
    for (size_t i = 0; i < rows.size(); i++) {
        pref_row &r = rows[i];
        if (group == nullptr || strcmp(group, r.def->group) != 0) {
            group = r.def->group;
            Gtk::Label *heading = label(group_title(group), 0.0F);
            Pango::AttrList attrs;
            Pango::Attribute bold = Pango::Attribute::create_attr_weight(Pango::WEIGHT_BOLD);
            attrs.insert(bold);
            heading->set_attributes(attrs);
            heading->set_margin_top(line == 0 ? 0 : 10);
            grid->attach(*heading, 0, line++, 2, 1);
        }
        Gtk::Label *title = label("", 0.0F);
        title->set_text_with_mnemonic(with_mnemonic(_(r.def->title), used));
        title->set_margin_start(12);
        grid->attach(*title, 0, line, 1, 1);
        Gtk::Widget *control = build_control(r, i);
        control->set_hexpand(true);
        grid->attach(*control, 1, line++, 1, 1);
        Gtk::Widget *input = r.spin != nullptr     ? static_cast<Gtk::Widget *>(r.spin)
                             : r.toggle != nullptr ? static_cast<Gtk::Widget *>(r.toggle)
                             : r.choice != nullptr ? static_cast<Gtk::Widget *>(r.choice)
                                                   : static_cast<Gtk::Widget *>(r.entry);
        title->set_mnemonic_widget(*input);
        input->get_accessible()->set_name(_(r.def->title));
        input->get_accessible()->set_description(_(r.def->explanation));
        // TRANSLATORS: a setting's explanation, then its default ("Default: 10 minutes").
        Gtk::Label *about = label(
            qv_text_printf(_("%s. %s."), _(r.def->explanation), default_text(r.def).c_str()), 0.0F);
        about->set_margin_start(12);
        about->set_line_wrap(true);
        about->set_max_width_chars(70);
        about->get_style_context()->add_class("dim-label");
        grid->attach(*about, 0, line++, 2, 1);
    }
    return grid;
}

// The grid in a scrolled window as tall as its settings, but never taller
// than most of the screen (a laptop's 800 pixels hold about eight of them).
Gtk::Widget *build_scroller()
{
    auto *scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    scroller->set_propagate_natural_width(true);
    scroller->set_propagate_natural_height(true);
    int most = PREFS_MAX_HEIGHT;
    Glib::RefPtr<Gdk::Display> display = Gdk::Display::get_default();
    Glib::RefPtr<Gdk::Monitor> monitor;
    if (display)
        monitor = display->get_primary_monitor() ? display->get_primary_monitor()
                                                 : display->get_monitor(0);
    if (monitor) {
        Gdk::Rectangle area;
        monitor->get_workarea(area);
        most = std::min(most, area.get_height() * 3 / 4);
    }
    scroller->set_max_content_height(most);
    scroller->add(*build_grid());
    return scroller;
}

void show_values()
{
    syncing = true;
    for (pref_row &r : rows)
        show_value(r);
    syncing = false;
}

// Closing only hides the window, for the next time.
bool prefs_delete(GdkEventAny * /*event*/)
{
    prefs_window->hide();
    return true;
}

} // namespace

void qvwin_prefs_show()
{
    if (prefs_window == nullptr) {
        prefs_window = new Gtk::Window(); // lives as long as the program
        prefs_window->set_title(_("Preferences"));
        auto *close = Gtk::make_managed<Gtk::Button>(_("_Close"), true);
        close->signal_clicked().connect([] { prefs_window->hide(); });
        auto *buttons = Gtk::make_managed<Gtk::ButtonBox>(Gtk::ORIENTATION_HORIZONTAL);
        buttons->set_layout(Gtk::BUTTONBOX_END);
        buttons->set_border_width(8);
        buttons->add(*close);
        auto *box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
        box->pack_start(*build_scroller(), true, true, 0);
        box->pack_start(*buttons, false, false, 0);
        prefs_window->add(*box);
        prefs_window->signal_delete_event().connect(sigc::ptr_fun(prefs_delete));
        qvwin_close_keys(prefs_window, [] { prefs_window->hide(); });
        box->show_all();
    }
    show_values();
    if (qvwin_main_window() != nullptr)
        prefs_window->set_transient_for(*qvwin_main_window());
    prefs_window->present();
}

Gtk::Window *qvwin_prefs_window()
{
    return prefs_window;
}

void qvwin_prefs_setting_changed(const char *group, const char *key)
{
    qvwin_notify_switch_sync();
    const qvwin_log_widgets &log_widgets = qvwin_log_controls();
    if (strcmp(group, "log") == 0 && log_widgets.times != nullptr && strcmp(key, "show-times") == 0)
        log_widgets.times->set_active(qvsettings_bool("log", "show-times") != 0);
    if (strcmp(group, "log") == 0 && log_widgets.level != nullptr && strcmp(key, "level") == 0) {
        const qvsettings_def *d = qvsettings_find("log", "level");
        const std::string v = qvsettings_text("log", "level");
        int at = 0;
        for (const auto &[value, text] : choices_of(d)) {
            if (value == v && log_widgets.level->get_active_row_number() != at)
                log_widgets.level->set_active(at);
            at++;
        }
    }
    if (prefs_window != nullptr && !syncing) {
        syncing = true;
        for (pref_row &r : rows)
            if (strcmp(r.def->group, group) == 0 && strcmp(r.def->key, key) == 0)
                show_value(r);
        syncing = false;
    }
}
