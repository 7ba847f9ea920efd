// The Computers dialog: "this computer" first, then each computer of the
// [computers] group with its ssh destination and its connection state in
// words, kept current as the fleet's states change. A name and a
// destination are typed below the list to add a computer, or to rename the
// one selected; a computer without an engine offers to start it, and to
// have it started at boot. What is refused, and what a remote command did,
// is said in the dialog's own line.
#include <ctime>
#include <string>
#include <vector>

#include "window/computers.h"

namespace
{

struct computer_columns : public Gtk::TreeModelColumnRecord {
    Gtk::TreeModelColumn<int> computer; // 0: this computer
    Gtk::TreeModelColumn<Glib::ustring> label;
    Gtk::TreeModelColumn<Glib::ustring> dest;
    Gtk::TreeModelColumn<Glib::ustring> state;
    computer_columns()
    {
        add(computer);
        add(label);
        add(dest);
        add(state);
    }
};

// The dialog's widgets, all null while it is closed.
struct computers_widgets {
    Gtk::Dialog *dialog = nullptr;
    Gtk::TreeView *list = nullptr;
    Glib::RefPtr<Gtk::ListStore> store;
    Gtk::Entry *name = nullptr;
    Gtk::Entry *dest = nullptr;
    Gtk::Button *add = nullptr;
    Gtk::Button *rename = nullptr;
    Gtk::Button *remove = nullptr;
    Gtk::Button *start = nullptr;
    Gtk::Button *boot = nullptr;
    Gtk::Label *message = nullptr;
};
computers_widgets cw;
computer_columns columns;
// The once-a-second refresh of the states while the dialog is open (the
// times in "connection lost 2 min ago · retrying in 0:30" move on).
sigc::connection ticker;

// This computer's state: the engine it is attached to, or this program.
std::string local_state()
{
    return qvview_active() != 0 ? _("the engine on this computer")
                                : _("clients run by this window");
}

// The computer of the selected row, -1 when none is selected.
int selected_computer()
{
    if (cw.list == nullptr)
        return -1;
    const Gtk::TreeModel::iterator row = cw.list->get_selection()->get_selected();
    return row ? (*row).get_value(columns.computer) : -1;
}

// Says what was refused or done.
void say(const std::string &text)
{
    if (cw.message != nullptr)
        cw.message->set_text(qvwin_utf8(text.c_str()));
}

// The buttons offer what can be done to the computer selected: this one is
// neither renamed nor removed; only one without an engine has one started.
void update_buttons()
{
    if (cw.dialog == nullptr)
        return;
    const int computer = selected_computer();
    const bool other = computer > 0;
    cw.rename->set_sensitive(other);
    cw.remove->set_sensitive(other);
    const bool no_engine = other && qvwin_fleet_get(computer).state == qvfleet_state::no_engine;
    cw.start->set_sensitive(no_engine);
    cw.boot->set_sensitive(no_engine);
}

// Writes the rows from the fleet: as many as there are computers, each
// cell set only when it changed (the selection stays where it was).
void fill()
{
    if (cw.dialog == nullptr)
        return;
    const time_t now = qvproc_wall_clock(nullptr);
    const int count = qvwin_fleet_count();
    while (static_cast<int>(cw.store->children().size()) > count + 1)
        cw.store->erase(--cw.store->children().end());
    while (static_cast<int>(cw.store->children().size()) < count + 1)
        cw.store->append();
    int computer = 0;
    for (const Gtk::TreeModel::Row &row : cw.store->children()) {
        Glib::ustring label;
        Glib::ustring dest;
        Glib::ustring state;
        if (computer == 0) {
            label = qvwin_utf8(qvwin_fleet_label(0).c_str());
            state = qvwin_utf8(local_state().c_str());
        } else {
            const qvfleet_computer_view v = qvwin_fleet_get(computer);
            label = qvwin_utf8(v.label.c_str());
            dest = qvwin_utf8(v.dest.c_str());
            state = qvwin_utf8(qvwin_fleet_state_text(v, now).c_str());
        }
        if (row.get_value(columns.computer) != computer || computer == 0)
            row.set_value(columns.computer, computer);
        if (row.get_value(columns.label) != label)
            row.set_value(columns.label, label);
        if (row.get_value(columns.dest) != dest)
            row.set_value(columns.dest, dest);
        if (row.get_value(columns.state) != state)
            row.set_value(columns.state, state);
        computer++;
    }
    update_buttons();
}

// The list of computers changed: the fleet reads it again, and the window
// follows.
void computers_changed()
{
    qvfleet_reload();
    qvwin_fleet_changed(0);
}

// ---- the buttons

void add_clicked()
{
    std::string why;
    const std::string label = cw.name->get_text();
    const std::string dest = cw.dest->get_text();
    if (!qvcomputers_add(label, dest, &why)) {
        say(why);
        return;
    }
    say(qv_text_printf(_("Added %s."), label.c_str()));
    cw.name->set_text("");
    cw.dest->set_text("");
    computers_changed();
}

void rename_clicked()
{
    const int computer = selected_computer();
    if (computer <= 0)
        return;
    const std::string old_label = qvwin_fleet_get(computer).label;
    const std::string new_label = cw.name->get_text();
    std::string why;
    if (!qvcomputers_rename(old_label, new_label, &why)) {
        say(why);
        return;
    }
    say(qv_text_printf(_("Renamed %s to %s."), old_label.c_str(), new_label.c_str()));
    computers_changed();
}

void remove_clicked()
{
    const int computer = selected_computer();
    if (computer <= 0)
        return;
    const std::string label = qvwin_fleet_get(computer).label;
    if (!qvcomputers_remove(label)) {
        say(qv_text_printf(_("%s is not listed."), label.c_str()));
        return;
    }
    say(qv_text_printf(_("Removed %s; its clients go on running there."), label.c_str()));
    computers_changed();
}

// What a remote command did, said once it has (the dialog may have closed
// meanwhile, or the computer been removed: only a line is written).
void remote_outcome(const std::string &label, bool ok, const std::string &why, bool start)
{
    if (ok)
        say(start
                ? qv_text_printf(_("The engine on %s was started."), label.c_str())
                : qv_text_printf(_("The engine on %s starts at boot from now on."), label.c_str()));
    else
        say(qv_text_printf(start ? _("The engine on %s could not be started: %s")
                                 : _("The engine on %s was not set to start at boot: %s"),
                           label.c_str(), why.c_str()));
}

void start_clicked()
{
    const int computer = selected_computer();
    if (computer <= 0)
        return;
    const std::string label = qvwin_fleet_get(computer).label;
    say(qv_text_printf(_("Starting the engine on %s…"), label.c_str()));
    qvfleet_start_engine(computer, [label](bool ok, const std::string &why) {
        remote_outcome(label, ok, why, true);
    });
}

void boot_clicked()
{
    const int computer = selected_computer();
    if (computer <= 0)
        return;
    const std::string label = qvwin_fleet_get(computer).label;
    say(qv_text_printf(_("Setting the engine on %s to start at boot…"), label.c_str()));
    qvfleet_enable_at_boot(computer, [label](bool ok, const std::string &why) {
        remote_outcome(label, ok, why, false);
    });
}

// A row selected: its name and destination stand in the entries, ready to
// be renamed (this computer's are left as they are).
void selection_changed()
{
    const int computer = selected_computer();
    if (computer > 0) {
        const qvfleet_computer_view v = qvwin_fleet_get(computer);
        cw.name->set_text(qvwin_utf8(v.label.c_str()));
        cw.dest->set_text(qvwin_utf8(v.dest.c_str()));
    }
    update_buttons();
}

void closed()
{
    ticker.disconnect();
    Gtk::Dialog *dialog = cw.dialog;
    cw = computers_widgets{};
    if (dialog != nullptr)
        qvwin_window_dispose(dialog);
}

bool tick()
{
    fill();
    return true;
}

// ---- building

Gtk::TreeView *build_list()
{
    cw.store = Gtk::ListStore::create(columns);
    auto *list = Gtk::make_managed<Gtk::TreeView>(cw.store);
    list->append_column(_("Computer"), columns.label);
    list->append_column(_("Destination"), columns.dest);
    list->append_column(_("State"), columns.state);
    for (Gtk::TreeViewColumn *column : list->get_columns())
        column->set_resizable(true);
    list->get_selection()->set_mode(Gtk::SELECTION_SINGLE);
    list->get_selection()->signal_changed().connect(sigc::ptr_fun(selection_changed));
    list->get_accessible()->set_name(_("Computers"));
    return list;
}

// A labelled entry of the grid below the list; the label's mnemonic goes
// to the entry.
Gtk::Entry *grid_entry(Gtk::Grid &grid, int row, const char *label, const char *tip)
{
    auto *name = Gtk::make_managed<Gtk::Label>(label, true);
    name->set_xalign(1.0);
    auto *entry = Gtk::make_managed<Gtk::Entry>();
    entry->set_hexpand(true);
    entry->set_activates_default(true);
    entry->set_tooltip_text(tip);
    name->set_mnemonic_widget(*entry);
    grid.attach(*name, 0, row, 1, 1);
    grid.attach(*entry, 1, row, 1, 1);
    return entry;
}

Gtk::Button *row_button(Gtk::Box &box, const char *label, void (*clicked)())
{
    auto *button = Gtk::make_managed<Gtk::Button>(label, true);
    button->signal_clicked().connect(sigc::ptr_fun(clicked));
    box.pack_start(*button, false, false, 0);
    return button;
}

void build()
{
    cw.dialog = new Gtk::Dialog(_("Computers"), *qvwin_main_window(), false);
    cw.dialog->set_default_size(620, 340);
    cw.dialog->set_border_width(6);
    Gtk::Box *content = cw.dialog->get_content_area();
    content->set_spacing(6);

    auto *scrolled = Gtk::make_managed<Gtk::ScrolledWindow>();
    scrolled->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
    scrolled->set_shadow_type(Gtk::SHADOW_IN);
    scrolled->set_min_content_height(140);
    cw.list = build_list();
    scrolled->add(*cw.list);
    content->pack_start(*scrolled, true, true, 0);

    auto *grid = Gtk::make_managed<Gtk::Grid>();
    grid->set_row_spacing(4);
    grid->set_column_spacing(6);
    cw.name = grid_entry(*grid, 0, _("_Name:"), _("How the list names the computer"));
    cw.dest = grid_entry(*grid, 1, _("_Destination:"),
                         _("As ssh takes it: an alias of ~/.ssh/config, user@host or "
                           "ssh://user@host:port"));
    content->pack_start(*grid, false, true, 0);

    auto *buttons = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
    cw.add = row_button(*buttons, _("_Add"), add_clicked);
    cw.rename = row_button(*buttons, _("_Rename"), rename_clicked);
    cw.remove = row_button(*buttons, _("Re_move"), remove_clicked);
    cw.start = row_button(*buttons, _("Start the _engine"), start_clicked);
    cw.boot = row_button(*buttons, _("Enable at _boot"), boot_clicked);
    cw.start->set_tooltip_text(_("systemctl --user start quorvane there, or quorvane --headless "
                                 "where the unit is not installed"));
    cw.boot->set_tooltip_text(
        _("systemctl --user enable quorvane and loginctl enable-linger there"));
    content->pack_start(*buttons, false, true, 0);

    cw.message = Gtk::make_managed<Gtk::Label>("");
    cw.message->set_xalign(0.0);
    cw.message->set_line_wrap(true);
    cw.message->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    cw.message->set_selectable(true); // ssh's reason can be copied
    cw.message->set_can_focus(false);
    content->pack_start(*cw.message, false, true, 0);

    cw.dialog->add_button(_("_Close"), Gtk::RESPONSE_CLOSE);
    // Return in an entry adds what it holds; Escape closes (the dialog's own).
    cw.add->set_can_default(true);
    cw.dialog->set_default(*cw.add);
    cw.dialog->signal_response().connect([](int /*response*/) { closed(); });
    qvwin_close_keys(cw.dialog, sigc::ptr_fun(closed));
    fill();
    ticker = Glib::signal_timeout().connect_seconds(sigc::ptr_fun(tick), 1);
}

} // namespace

void qvwin_computers_show()
{
    if (qvwin_main_window() == nullptr)
        return;
    if (cw.dialog == nullptr)
        build();
    cw.dialog->show_all();
    cw.dialog->present();
    cw.name->grab_focus();
}

void qvwin_computers_refresh()
{
    fill();
}

Gtk::Dialog *qvwin_computers_dialog()
{
    return cw.dialog;
}

std::vector<std::string> qvwin_computers_rows()
{
    std::vector<std::string> out;
    if (cw.dialog == nullptr)
        return out;
    for (const Gtk::TreeModel::Row &row : cw.store->children())
        out.push_back(row.get_value(columns.label) + "|" + row.get_value(columns.dest) + "|" +
                      row.get_value(columns.state));
    return out;
}

Glib::ustring qvwin_computers_message()
{
    return cw.message != nullptr ? cw.message->get_text() : Glib::ustring();
}

bool qvwin_computers_press(const char *button, int row, const std::string &name,
                           const std::string &dest)
{
    if (cw.dialog == nullptr)
        return false;
    if (row < 0) {
        cw.list->get_selection()->unselect_all();
    } else {
        Gtk::TreeModel::Path path;
        path.push_back(row);
        cw.list->get_selection()->select(path);
    }
    cw.name->set_text(name);
    cw.dest->set_text(dest);
    const std::string b = button;
    Gtk::Button *pressed = b == "add"      ? cw.add
                           : b == "rename" ? cw.rename
                           : b == "remove" ? cw.remove
                           : b == "start"  ? cw.start
                           : b == "boot"   ? cw.boot
                                           : nullptr;
    if (pressed == nullptr || !pressed->is_sensitive())
        return false;
    pressed->clicked();
    return true;
}
