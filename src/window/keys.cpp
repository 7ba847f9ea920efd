// The main window's keyboard: one table of actions with their shortcuts,
// bound on the window (or, for keys that other widgets need, on the client
// list alone), and the shortcuts window that lists them all.
#include <array>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "window/computers.h"
#include "window/details.h"
#include "window/dialog.h"
#include "window/keys.h"
#include "window/list.h"
#include "window/logpane.h"
#include "window/prefs.h"

namespace
{

// One action of the window. `window_keys` work anywhere in the window;
// `list_keys` only while the client list has the focus (an entry needs
// Delete and Return for itself) and are bound by the list's own handlers.
// Both are GTK accelerator names, separated by spaces.
struct key_action {
    const char *name;
    const char *group;
    const char *title;
    const char *window_keys;
    const char *list_keys;
    void (*run)();
};

void run_add();
void run_details();
void run_edit();
void run_remove();
void run_undo();
void run_start();
void run_stop();
void run_suspend();
void run_resume();
void run_restart();
void run_menu();
void run_find();
void run_save();
void run_help();
void run_prefs();
void run_computers();
void run_quit();

// The keys follow GNOME's standard ones where the window has such an action:
// New (Ctrl+N), Properties (Alt+Return), Delete, Undo (Ctrl+Z), the context
// menu (Menu, Shift+F10), Find (Ctrl+F), Save (Ctrl+S), Preferences (Ctrl+,),
// the shortcuts (Ctrl+?, Ctrl+F1) and Quit (Ctrl+Q, which is " Exit "); the
// windows it opens close with Escape and Ctrl+W (qvwin_close_keys). Five
// keys of this window are not standard ones:
//   "Start the client", Ctrl+Return: no standard key starts anything, and
//     Ctrl+Return is left free by the standard ones;
//   "Stop the client", Ctrl+T: the standard New Tab, free here since the
//     window has no tabs;
//   "Suspend the client", Ctrl+P, and "Resume the client", Shift+Ctrl+P:
//     P for pause; the standard Print, free here since the window prints
//     nothing;
//   "Restart the client", Ctrl+R: the standard Reload, which comes nearest
//     (the window has nothing else to reload).
// "Edit the client" (Ctrl+E) and "Computers" (Ctrl+K) use keys the standard
// leaves free.
const key_action key_actions[] = {
    {"add", N_("Clients"), N_("Add a client"), "<Primary>n", "", run_add},
    {"details", N_("Clients"), N_("Show the client's details"), "<Alt>Return", "Return",
     run_details},
    {"edit", N_("Clients"), N_("Edit the client"), "<Primary>e", "", run_edit},
    {"remove", N_("Clients"), N_("Remove the client (can be undone)"), "", "Delete", run_remove},
    {"undo", N_("Clients"), N_("Undo the last removal"), "<Primary>z", "", run_undo},
    {"start", N_("Clients"), N_("Start the client"), "<Primary>Return", "", run_start},
    {"stop", N_("Clients"), N_("Stop the client"), "<Primary>t", "", run_stop},
    {"suspend", N_("Clients"), N_("Suspend the client"), "<Primary>p", "", run_suspend},
    {"resume", N_("Clients"), N_("Resume the client"), "<Primary><Shift>p", "", run_resume},
    {"restart", N_("Clients"), N_("Restart the client"), "<Primary>r", "", run_restart},
    {"menu", N_("Clients"), N_("Open the client's menu"), "", "Menu <Shift>F10", run_menu},
    {"find", N_("Window"), N_("Filter the list, or find in the log"), "<Primary>f", "", run_find},
    {"save", N_("Window"), N_("Save the log shown to a file"), "<Primary>s", "", run_save},
    {"shortcuts", N_("Window"), N_("Keyboard shortcuts"), "<Primary>question <Primary>F1", "",
     run_help},
    {"computers", N_("Window"), N_("Computers"), "<Primary>k", "", run_computers},
    {"preferences", N_("Window"), N_("Preferences"), "<Primary>comma", "", run_prefs},
    {"quit", N_("Window"), N_("Exit quorvane"), "<Primary>q", "", run_quit},
    {"close", N_("Window"), N_("Close Details, Statistics or Preferences"), "", "", nullptr},
};

// The keys that close the windows the main window opens (shown in the
// shortcuts window under "close"; bound on each of those windows).
const char *const close_keys = "Escape <Primary>w";

// The actions a window whose engine has ended can no longer do.
const char *const engine_actions[] = {"add",  "edit",    "remove", "undo",   "start",
                                      "stop", "suspend", "resume", "restart"};

Glib::RefPtr<Gio::SimpleActionGroup> actions;
Gtk::ShortcutsWindow *help_window = nullptr;

// Runs a client action on the selected client; a bell when none is selected.
void on_selected(int action)
{
    qvwin_list_act_on_selected(action);
}

void run_add()
{
    qvwin_dialog_add();
}

void run_details()
{
    const int idx = qvwin_list_selected();
    if (idx >= 0)
        qvwin_details_show(idx);
    else if (qvwin_list_view() != nullptr)
        qvwin_list_view()->error_bell();
}

void run_edit()
{
    on_selected(QVWIN_POPUP_EDIT);
}

void run_remove()
{
    on_selected(QVWIN_POPUP_REMOVE);
}

// Undo with nothing to undo rings the bell.
void run_undo()
{
    if (!qvwin_undo_remove() && qvwin_list_view() != nullptr)
        qvwin_list_view()->error_bell();
}

void run_start()
{
    on_selected(QVWIN_POPUP_START);
}

void run_stop()
{
    on_selected(QVWIN_POPUP_STOP);
}

void run_suspend()
{
    on_selected(QVWIN_POPUP_SUSPEND);
}

void run_resume()
{
    on_selected(QVWIN_POPUP_RESUME);
}

void run_restart()
{
    on_selected(QVWIN_POPUP_RESTART);
}

void run_menu()
{
    Gtk::TreeView *list = qvwin_list_view();
    if (list != nullptr)
        list->grab_focus();
    gboolean handled = FALSE;
    if (list != nullptr)
        g_signal_emit_by_name(list->gobj(), "popup-menu", &handled);
}

// The log's own find while the log has the focus, else the list's filter.
void run_find()
{
    if (qvwin_log_has_focus()) {
        qvwin_log_find_open();
        return;
    }
    Gtk::Widget *entry = qvwin_list_filter_entry();
    if (entry != nullptr)
        entry->grab_focus();
}

void run_save()
{
    qvwin_log_save_dialog();
}

void run_help()
{
    qvwin_keys_show_help();
}

void run_prefs()
{
    qvwin_prefs_show();
}

void run_computers()
{
    qvwin_computers_show();
}

// What Ctrl+Q runs: " Exit ", given at install.
void (*quit_action)() = nullptr;

void run_quit()
{
    if (quit_action != nullptr)
        quit_action();
}

// The actions' names, for the accelerators' closures to carry (the table
// itself is read-only).
std::array<std::string, std::size(key_actions)> accel_names;

// A window shortcut was pressed: its action runs.
gboolean accel_fired(GtkAccelGroup * /*group*/, GObject * /*acceleratable*/, guint /*key*/,
                     GdkModifierType /*mods*/, gpointer data)
{
    return qvwin_keys_activate(static_cast<const char *>(data)) ? TRUE : FALSE;
}

// Binds one accelerator on the window's group to an action of the table.
void accel_connect(const Glib::RefPtr<Gtk::AccelGroup> &group, const std::string &accel,
                   std::size_t place)
{
    guint key = 0;
    GdkModifierType mods = GdkModifierType(0);
    gtk_accelerator_parse(accel.c_str(), &key, &mods);
    if (key == 0)
        return;
    GClosure *closure = g_cclosure_new(G_CALLBACK(accel_fired), accel_names[place].data(), nullptr);
    gtk_accel_group_connect(group->gobj(), key, mods, GTK_ACCEL_VISIBLE, closure);
}

// Every accelerator in a space-separated list.
std::vector<std::string> split_keys(const char *keys)
{
    std::vector<std::string> out;
    std::string k;
    for (const char *p = keys;; p++) {
        if (*p == ' ' || *p == '\0') {
            if (!k.empty())
                out.push_back(k);
            k.clear();
            if (*p == '\0')
                break;
        } else {
            k += *p;
        }
    }
    return out;
}

// Text for the UI description, with markup characters escaped.
std::string xml_text(const char *text)
{
    gchar *escaped = g_markup_escape_text(text, -1);
    std::string out(escaped);
    g_free(escaped);
    return out;
}

// The shortcuts window's description, made from the table.
std::string help_ui()
{
    std::string ui = "<interface><object class='GtkShortcutsWindow' id='shortcuts'>"
                     "<property name='modal'>1</property><child>"
                     "<object class='GtkShortcutsSection'><property name='visible'>1</property>"
                     "<property name='section-name'>main</property>"
                     "<property name='max-height'>12</property>";
    std::string group;
    for (const key_action &a : key_actions) {
        if (group != a.group) {
            if (!group.empty())
                ui += "</object></child>";
            group = a.group;
            ui += "<child><object class='GtkShortcutsGroup'><property name='visible'>1</property>"
                  "<property name='title'>" +
                  xml_text(_(a.group)) + "</property>";
        }
        std::string keys;
        if (a.run == nullptr)
            keys = close_keys;
        for (const char *list : {a.list_keys, a.window_keys})
            for (const std::string &k : split_keys(list))
                keys += (keys.empty() ? "" : " ") + k;
        ui += "<child><object class='GtkShortcutsShortcut'><property name='visible'>1</property>"
              "<property name='accelerator'>" +
              xml_text(keys.c_str()) + "</property><property name='title'>" + xml_text(_(a.title)) +
              "</property></object></child>";
    }
    ui += "</object></child></object></child></object></interface>";
    return ui;
}

// Closing the shortcuts window only hides it, for the next time.
bool help_delete(GdkEventAny * /*event*/)
{
    help_window->hide();
    return true;
}

} // namespace

void qvwin_keys_install(Gtk::Window *window, void (*quit)())
{
    quit_action = quit;
    actions = Gio::SimpleActionGroup::create();
    auto group = Gtk::AccelGroup::create();
    for (std::size_t place = 0; place < std::size(key_actions); place++) {
        const key_action &a = key_actions[place];
        accel_names[place] = a.name;
        if (a.run == nullptr)
            continue; // bound on the windows it closes
        actions->add_action(a.name, sigc::ptr_fun(a.run));
        for (const std::string &accel : split_keys(a.window_keys))
            accel_connect(group, accel, place);
    }
    window->insert_action_group("list", actions);
    window->add_accel_group(group);
}

bool qvwin_keys_activate(const char *name)
{
    if (!actions || !actions->lookup_action(name))
        return false;
    actions->activate_action(name);
    return true;
}

void qvwin_keys_label_menu(Gtk::Menu *menu)
{
    for (Gtk::Widget *child : menu->get_children()) {
        const auto *name = static_cast<const char *>(child->get_data(QVWIN_KEY_ACTION));
        auto *item = dynamic_cast<Gtk::MenuItem *>(child);
        auto *label =
            item != nullptr ? dynamic_cast<Gtk::AccelLabel *>(item->get_child()) : nullptr;
        if (name == nullptr || label == nullptr)
            continue;
        for (const key_action &a : key_actions) {
            if (strcmp(a.name, name) != 0)
                continue;
            // The first key, of the window or else of the list.
            const std::vector<std::string> keys =
                split_keys(a.window_keys[0] != '\0' ? a.window_keys : a.list_keys);
            guint key = 0;
            GdkModifierType mods = GdkModifierType(0);
            if (!keys.empty())
                gtk_accelerator_parse(keys.front().c_str(), &key, &mods);
            if (key != 0)
                label->set_accel(key, Gdk::ModifierType(mods));
        }
    }
}

void qvwin_keys_engine(bool present)
{
    if (!actions)
        return;
    for (const char *name : engine_actions) {
        auto action = Glib::RefPtr<Gio::SimpleAction>::cast_dynamic(actions->lookup_action(name));
        if (action)
            action->set_enabled(present);
    }
}

void qvwin_keys_show_help()
{
    if (help_window == nullptr) {
        auto builder = Gtk::Builder::create_from_string(help_ui());
        builder->get_widget("shortcuts", help_window); // lives as long as the program
        help_window->signal_delete_event().connect(sigc::ptr_fun(help_delete));
    }
    if (qvwin_main_window() != nullptr)
        help_window->set_transient_for(*qvwin_main_window());
    help_window->present();
}
