// The main window: it builds the rooms (the client list, the log pane, the
// row of buttons and the rest), hands each the core's events it shows, and
// keeps the once-a-second tick of what counts time.
#include <cstring>
#include <vector>

#include "window/computers.h"
#include "window/details.h"
#include "window/dialog.h"
#include "window/keys.h"
#include "window/list.h"
#include "window/logpane.h"
#include "window/notify.h"
#include "window/prefs.h"
#include "window/window.h"

namespace
{

// The row is written again when what it shows changes, and when a setting
// of the run-control file does (an Edit): the note follows the restart
// settings and the command.
constexpr unsigned row_fields = QV_FIELDS_ROW | QV_FIELDS_RC;

// ---- building the window

// One button of the button row. Its label keeps its text; the mnemonic
// (Alt and the underlined letter) is set on the label inside it only. The
// row's place around it takes no keyboard focus of its own: Tab goes from
// button to button.
Gtk::Button *add_button(Gtk::FlowBox *row, const char *label, const char *mnemonic)
{
    auto *button = Gtk::make_managed<Gtk::Button>(label);
    if (auto *text = dynamic_cast<Gtk::Label *>(button->get_child())) {
        text->set_text_with_mnemonic(mnemonic);
        text->set_mnemonic_widget(*button);
    }
    row->add(*button);
    if (auto *place = dynamic_cast<Gtk::FlowBoxChild *>(button->get_parent()))
        place->set_can_focus(false);
    return button;
}

// " Start all " (start true) and " Stop all " (start false); over several
// computers they ask first.
void mass_startstop(bool start)
{
    qvwin_fleet_start_stop_all(start);
}

// The buttons a window whose engine has ended can no longer use.
std::vector<Gtk::Button *> engine_buttons;

// The window manager closed the main window: the same as " Exit "; a
// view's window only closes (its engine goes on).
bool delete_event(GdkEventAny * /*event*/)
{
    if (qvview_active())
        qvview_close();
    else
        qvwin_exit();
    return true; // the widgets stay until the process ends
}

// The row of buttons, all of one width; in a window too narrow for all of
// them in one row they wrap onto a second (and a third).
Gtk::FlowBox *build_button_box()
{
    auto *box = Gtk::make_managed<Gtk::FlowBox>();
    box->set_homogeneous(true);
    box->set_selection_mode(Gtk::SELECTION_NONE);
    box->set_min_children_per_line(1);
    box->set_max_children_per_line(7);
    box->set_column_spacing(4);
    box->set_row_spacing(4);
    box->set_valign(Gtk::ALIGN_CENTER);
    // A row of buttons to a screen reader, not the table a flow box says it is.
    box->get_accessible()->set_role(Atk::ROLE_PANEL);
    engine_buttons.push_back(add_button(box, _(" Add client "), _(" _Add client ")));
    engine_buttons.back()->signal_clicked().connect(sigc::ptr_fun(qvwin_dialog_add));
    engine_buttons.push_back(add_button(box, _(" Start all "), _(" _Start all ")));
    engine_buttons.back()->signal_clicked().connect(
        sigc::bind(sigc::ptr_fun(mass_startstop), true));
    engine_buttons.push_back(add_button(box, _(" Stop all "), _(" St_op all ")));
    engine_buttons.back()->signal_clicked().connect(
        sigc::bind(sigc::ptr_fun(mass_startstop), false));
    add_button(box, _(" Statistics "), _(" S_tatistics "))
        ->signal_clicked()
        .connect(sigc::ptr_fun(stats_button_callback));
    add_button(box, _(" Computers… "), _(" _Computers… "))
        ->signal_clicked()
        .connect(sigc::ptr_fun(qvwin_computers_show));
    add_button(box, _(" Preferences "), _(" _Preferences "))
        ->signal_clicked()
        .connect(sigc::ptr_fun(qvwin_prefs_show));
    add_button(box, _(" Exit "), _(" E_xit "))->signal_clicked().connect(sigc::ptr_fun(qvwin_exit));
    return box;
}

// Where the split between the list and the log is remembered.
const char *const split_group = "window";
const char *const split_key = "split";

// The split moved: remembered once the user has placed it (GTK's own
// placement of a split never placed is not).
void split_moved(Gtk::Paned *split)
{
    if (split->property_position_set())
        qvsettings_set_int(split_group, split_key, split->get_position());
}

// The client list above the log pane, the split between them dragged by the
// user and remembered; each keeps its own least height.
Gtk::Paned *build_split()
{
    auto *split = Gtk::make_managed<Gtk::Paned>(Gtk::ORIENTATION_VERTICAL);
    split->pack1(*qvwin_list_build(), true, false);
    split->pack2(*qvwin_log_build_frame(), true, false);
    split->set_wide_handle(true);
    const int position = qvsettings_get_int(split_group, split_key, 0);
    if (position > 0)
        split->set_position(position);
    split->property_position().signal_changed().connect(
        sigc::bind(sigc::ptr_fun(split_moved), split));
    return split;
}

// The list's selection moved: the log pane's client filter follows it.
void selection_changed()
{
    const int idx = qvwin_list_selected(); // the list may be sorted and filtered
    qvwin_log_select_client(idx >= 0 ? qv_client_list[idx].serial : 0);
}

// ---- the tick

// The next tick a little after the next whole second of the wall clock, when
// every countdown has just moved on.
void facts_tick();
void facts_schedule_tick()
{
    const gint64 ms_into_second = g_get_real_time() / 1000 % 1000;
    Glib::signal_timeout().connect_once(sigc::ptr_fun(facts_tick),
                                        static_cast<unsigned>(1000 - ms_into_second + 20));
}

void facts_tick()
{
    qvwin_facts_tick_now();
    facts_schedule_tick();
}

} // namespace

// " Exit ": stops every running client and leaves the main loop; a view asks
// whether to end its engine too (one whose engine has ended just closes).
void qvwin_exit()
{
    if (qvview_connected() != 0)
        qvwin_view_exit_question();
    else
        qv_actions_get().exit();
}

void qvwin_engine_changed()
{
    Gtk::Window *main_window = qvwin_main_window();
    if (main_window == nullptr || qvview_active() == 0)
        return;
    const bool present = qvview_connected() != 0;
    main_window->set_title(qvwin_attach_title());
    for (Gtk::Button *b : engine_buttons)
        b->set_sensitive(present);
    qvwin_keys_engine(present);
}

// The client list's row for one record, cut to the widths of a new row.
qv_rc qvwin_client_add(qv_client_t *client)
{
    if (client == nullptr || !qvwin_drawing())
        return QV_RC_OK;
    qvwin_list_append(client);
    return QV_RC_OK;
}

// Asks for client idx's row to be rewritten, once per frame however often a
// client's output changes it; a row not yet appended is left alone.
qv_rc qvwin_status_change(int idx)
{
    qv_client_t *c = qv_client_get(idx);
    if (c == nullptr)
        return QV_RC_BAD_INDEX;
    if (!qvwin_drawing())
        return QV_RC_OK;
    qvwin_list_mark(idx);
    qvwin_details_state_change(idx); // a change of state shows in its Process section
    return QV_RC_OK;
}

void qvwin_facts_tick_now()
{
    qvwin_list_notes_tick();
    qvwin_list_elapsed_tick();
    qvwin_details_tick();
}

// What the window does with each event of the core. A finished unit and the
// totals show nowhere of the window's own; a change shows in the client's row
// and details by the fields it names.
void qvwin_listener(const qv_event_t &ev, void * /*data*/)
{
    switch (ev.kind) {
    case QV_EV_CLIENT_CHANGED:
        if (ev.fields & row_fields)
            qvwin_status_change(ev.idx);
        if (ev.fields & QV_FIELDS_DETAILS)
            qvwin_details_change(ev.idx);
        break;
    case QV_EV_CLIENT_ADDED:
        if (ev.idx == qv_client_idx)
            qvwin_client_add(&qv_client_list[ev.idx]);
        else
            qvwin_list_insert(ev.idx);
        break;
    case QV_EV_CLIENT_REMOVED:
        qvwin_details_gone(ev.serial);
        qvwin_list_remove(ev.idx);
        break;
    case QV_EV_LOG: qvwin_log_entry(ev.entry); break;
    case QV_EV_SETTING: qvwin_prefs_setting_changed(ev.group, ev.key); break;
    default: break;
    }
}

// Builds the main window and its menu, with one row per client in the table.
qv_rc qvwin_init()
{
    auto *main_window = new Gtk::Window(Gtk::WINDOW_TOPLEVEL); // lives as long as the program
    qvwin_set_main_window(main_window);
    main_window->set_title("quorvane");
    const int width = qvrc_layout("window_width");
    const int height = qvrc_layout("window_height");
    main_window->set_default_size(width > 0 ? width : -1, height > 0 ? height : -1);
    main_window->signal_delete_event().connect(sigc::ptr_fun(delete_event));
    main_window->set_border_width(10);

    auto *vbox = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
    main_window->add(*vbox);
    if (qvview_active())
        vbox->pack_start(*qvwin_attach_bar_build(qvwin_engine_changed), false, true, 0);
    vbox->pack_start(*qvwin_unsaved_bar_build(), false, true, 0);
    vbox->pack_start(*build_split(), true, true, 0);
    // The buttons keep their height when the window grows; the panes take the rest.
    auto *bottom = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
    bottom->pack_start(*build_button_box(), true, true, 0);
    bottom->pack_start(*qvwin_build_notify_switch(), false, false, 5);
    bottom->set_margin_top(2);
    vbox->pack_start(*bottom, false, true, 0);
    qvwin_popup_build();
    qvwin_list_view()->get_selection()->signal_changed().connect(sigc::ptr_fun(selection_changed));
    qvwin_list_titles_sortable();
    qvwin_keys_install(main_window, qvwin_exit);
    qvwin_keys_label_menu(qvwin_popup_menu());
    qvwin_engine_changed(); // a view's title names its engine
    main_window->show_all();
    // The window is up: from here on the window code draws (the start-up
    // sends dbg's messages to the log pane once the window is built).
    qvwin_set_drawing(true);
    qv_listen(QV_STAGE_SHOW, qvwin_listener, nullptr);
    qvwin_fleet_watch();
    qvwin_undo_forget();             // the undo bar starts hidden
    qvwin_list_view()->grab_focus(); // the keys of a row work from the start

    for (int i = 0; i <= qv_client_idx; i++)
        qvwin_client_add(qv_client_get(i));
    facts_schedule_tick();
    return QV_RC_OK;
}
