// The main window on its real widgets (under Xvfb): the list's model, the log
// buffer with its tags, the pop-up menu and the press handling.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "log_view.h"
#include "window_fixture.h"

namespace
{

// Runs the main loop until nothing is pending, over a few frames: layout
// and pending scrolls happen on the frame clock's ticks.
void settle()
{
    const gint64 until = g_get_monotonic_time() + 60000;
    do {
        while (Gtk::Main::events_pending())
            Gtk::Main::iteration(false);
        g_usleep(2000);
    } while (g_get_monotonic_time() < until || Gtk::Main::events_pending());
}

// The text of a list cell (row `row` in the file's order), once the rows
// noted for this frame are written.
std::string cell(int row, int col)
{
    if (row >= qvtest::list_rows())
        return "<no row>";
    return qvtest::cell_text(row, col);
}

int rows()
{
    return qvtest::list_rows();
}

// Sends a real button press to the list's row area, at a point of the bin window.
void press(int x, int y, guint button)
{
    GdkEvent *ev = gdk_event_new(GDK_BUTTON_PRESS);
    ev->button.window = GDK_WINDOW(g_object_ref(qvwin_list_view()->get_bin_window()->gobj()));
    ev->button.x = x;
    ev->button.y = y;
    ev->button.button = button;
    ev->button.time = GDK_CURRENT_TIME;
    GdkSeat *seat = gdk_display_get_default_seat(gdk_display_get_default());
    gdk_event_set_device(ev, gdk_seat_get_pointer(seat));
    qvwin_list_view()->event(ev);
    gdk_event_free(ev);
    settle();
}

// A point inside list row `row`.
void row_point(int row, int &x, int &y)
{
    Gtk::TreeModel::Path path;
    path.push_back(row);
    Gdk::Rectangle r;
    qvwin_list_view()->get_cell_area(path, *qvwin_list_view()->get_column(0), r);
    x = r.get_x() + 5;
    y = r.get_y() + r.get_height() / 2;
}

class MainWindow : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // The pane's switches are remembered in a settings file of the test's own.
        static std::string settings =
            std::string(g_get_tmp_dir()) + "/qv-mainwin-" + std::to_string(getpid()) + ".ini";
        qvtest::start_window("test_mainwin", [] { qvsettings_use_file(settings.c_str()); });
        settle();
    }

    void SetUp() override
    {
        qvtest::close_details();
        qvtest::remove_all();
        // These tests read the log's text alone: no times.
        qvwin_log_controls().times->set_active(false);
        qvwin_log_clear();
        settle();
    }

    // Adds a client as the dialog does; its account as its output sets it.
    static int add_client(const char *host, const char *account = nullptr)
    {
        const int idx = qvtest::add_client(host, nullptr);
        if (account)
            qv_client_set_account(idx, account);
        return idx;
    }
};

TEST_F(MainWindow, WindowHasItsFramesButtonsAndColumns)
{
    // A view's title names the engine it shows.
    if (qvtest::in_view())
        EXPECT_EQ(qvwin_main_window()->get_title().raw().rfind("quorvane \u2014 engine on ", 0),
                  0U);
    else
        EXPECT_EQ(qvwin_main_window()->get_title(), "quorvane");
    std::vector<std::string> titles;
    for (auto *col : qvwin_list_view()->get_columns())
        if (col->get_visible())
            titles.push_back(col->get_title());
    EXPECT_EQ(titles,
              (std::vector<std::string>{"Host", "Account", "State", "Units", "Complete", "Note"}));
    // The file's widths, or wider where a title or a value needs it.
    const int widths[5] = {130, 150, 80, 50, 50};
    for (int i = 0; i < 5; i++) {
        EXPECT_GE(qvwin_list_view()->get_column(i)->get_fixed_width(), widths[i]) << i;
        EXPECT_TRUE(qvwin_list_view()->get_column(i)->get_resizable()) << i;
        EXPECT_TRUE(qvwin_list_view()->get_column(i)->get_clickable()) << i; // a click sorts
    }
    EXPECT_EQ(qvwin_list_view()->get_selection()->get_mode(), Gtk::SELECTION_SINGLE);
    // The log's rows are all of one height: the view never measures each one.
    EXPECT_TRUE(qvwin_log_view()->get_fixed_height_mode());

    // The button row, labels exactly as shown, left to right; each has a
    // mnemonic on its label only.
    Gtk::Button *add = nullptr;
    std::vector<Gtk::Widget *> todo{qvwin_main_window()};
    while (!todo.empty() && add == nullptr) {
        Gtk::Widget *w = todo.back();
        todo.pop_back();
        if (auto *b = dynamic_cast<Gtk::Button *>(w); b && b->get_label() == " Add client ")
            add = b;
        if (auto *c = dynamic_cast<Gtk::Container *>(w))
            for (auto *child : c->get_children())
                todo.push_back(child);
    }
    ASSERT_NE(add, nullptr);
    std::vector<std::string> labels;
    std::vector<std::string> shown;
    std::vector<guint> keys;
    // (Each button in its place of the row, which wraps in a narrow window.)
    for (auto *place :
         dynamic_cast<Gtk::FlowBox *>(add->get_parent()->get_parent())->get_children()) {
        auto *b =
            dynamic_cast<Gtk::Button *>(dynamic_cast<Gtk::FlowBoxChild *>(place)->get_child());
        labels.push_back(b->get_label());
        auto *text = dynamic_cast<Gtk::Label *>(b->get_child());
        shown.push_back(text->get_text());
        keys.push_back(text->get_mnemonic_keyval());
    }
    const std::vector<std::string> want{" Add client ", " Start all ",   " Stop all ",
                                        " Statistics ", " Preferences ", " Exit "};
    EXPECT_EQ(labels, want);
    EXPECT_EQ(shown, want);
    EXPECT_EQ(keys, (std::vector<guint>{GDK_KEY_a, GDK_KEY_s, GDK_KEY_o, GDK_KEY_t, GDK_KEY_p,
                                        GDK_KEY_x}));

    // The list and the log ask for their sizes.
    Gtk::Allocation list = qvwin_list_view()->get_parent()->get_allocation();
    EXPECT_GE(list.get_width(), 500);
    EXPECT_GE(list.get_height(), 200);
    EXPECT_GE(qvwin_log_view()->get_parent()->get_allocation().get_height(), 70);
}

// The menu's items in their groups, each with the key of the window's
// action that does the same ("-" for a separator).
TEST_F(MainWindow, MenuHasItsItemsInGroupsWithTheirKeys)
{
    std::vector<std::string> items;
    for (auto *child : qvwin_popup_menu()->get_children()) {
        if (dynamic_cast<Gtk::SeparatorMenuItem *>(child) != nullptr) {
            items.push_back("-");
            continue;
        }
        auto *item = dynamic_cast<Gtk::MenuItem *>(child);
        ASSERT_NE(item, nullptr);
        ASSERT_NE(item->get_child(), nullptr);
        guint key = 0;
        GdkModifierType mods = GdkModifierType(0);
        gtk_accel_label_get_accel(GTK_ACCEL_LABEL(item->get_child()->gobj()), &key, &mods);
        gchar *name = gtk_accelerator_name(key, mods);
        items.push_back(item->get_label() + " " + name);
        g_free(name);
    }
    EXPECT_EQ(items, (std::vector<std::string>{"Edit... <Primary>e", "Expand... <Alt>Return", "-",
                                               "Start <Primary>Return", "Stop <Primary>t",
                                               "Restart <Primary>r", "-", "Suspend <Primary>p",
                                               "Resume <Primary><Shift>p", "-", "Remove Delete"}));
}

// The tooltip a widget shows, or "" when it shows none (an accessible
// reads the text as the widget's description).
std::string tooltip(Gtk::Widget *w)
{
    std::string text = w->get_tooltip_text();
    EXPECT_EQ(w->get_has_tooltip(), !text.empty()) << text;
    return text;
}

// The menu offers only what can be done for the client it opened on; a
// greyed item says why. While it is up the list's tooltip stays away.
TEST_F(MainWindow, MenuOffersOnlyWhatCanBeDoneNow)
{
    struct {
        const char *name;
        int state;
        int pid;
        int start_phase;
        bool start, stop, suspend; // Restart goes with Stop
        const char *start_why;     // Start's tooltip when greyed
    } cases[] = {
        {"stopped", QV_STATE_STOPPED, -1, QV_START_IDLE, true, false, false, nullptr},
        {"working", QV_STATE_WORKING, 4242, QV_START_IDLE, false, true, true,
         "it is already running"},
        {"waiting for its server", QV_STATE_WAITING, 4242, QV_START_IDLE, false, true, true,
         "it is already running"},
        {"crashed, its restart ahead", QV_STATE_CRASHED, -1, QV_START_IDLE, true, true, false,
         nullptr},
        {"in its first second", QV_STATE_WORKING, 4242, QV_START_CHECKING, false, true, false,
         "it is still starting"},
    };
    add_client("alpha");
    settle();
    std::map<std::string, Gtk::MenuItem *> item;
    for (auto *child : qvwin_popup_menu()->get_children())
        if (auto *mi = dynamic_cast<Gtk::MenuItem *>(child))
            item[mi->get_label()] = mi;
    int x = 0;
    int y = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        qv_client_t *c = qv_client_get(0);
        c->state = k.state;
        c->pid = k.pid;
        c->start_phase = k.start_phase;
        row_point(0, x, y);
        press(x, y, 3);
        ASSERT_TRUE(qvwin_popup_menu()->get_visible());
        EXPECT_FALSE(qvwin_list_view()->get_has_tooltip());
        EXPECT_EQ(item["Start"]->get_sensitive(), k.start);
        EXPECT_EQ(item["Stop"]->get_sensitive(), k.stop);
        EXPECT_EQ(item["Restart"]->get_sensitive(), k.stop);
        EXPECT_EQ(item["Suspend"]->get_sensitive(), k.suspend);
        EXPECT_FALSE(item["Resume"]->get_sensitive()); // nothing suspended it
        EXPECT_EQ(tooltip(item["Start"]), k.start_why ? k.start_why : "");
        EXPECT_EQ(tooltip(item["Stop"]), k.stop ? "" : "it is not running");
        for (const char *always : {"Edit...", "Expand...", "Remove"})
            EXPECT_TRUE(item[always]->get_sensitive()) << always;
        qvwin_popup_menu()->popdown();
        settle();
        EXPECT_TRUE(qvwin_list_view()->get_has_tooltip());
        // No process of this test is ever signalled: the client ends as it began.
        c->state = QV_STATE_STOPPED;
        c->pid = -1;
        c->start_phase = QV_START_IDLE;
    }
}

TEST_F(MainWindow, RowsFollowTheTable)
{
    add_client("alpha", "a@example.org");
    add_client("beta");
    add_client("gamma");
    ASSERT_EQ(rows(), 3);
    EXPECT_EQ(cell(0, 0), "alpha");
    EXPECT_EQ(cell(0, 1), "a@example.org");
    EXPECT_EQ(cell(1, 0), "beta");
    EXPECT_EQ(cell(1, 1), "");
    EXPECT_EQ(cell(2, 2), "Stopped");
    EXPECT_EQ(cell(2, 3), "0");
    EXPECT_EQ(cell(2, 4), "0.00%");

    // The account, once known, fills the cell; a field without text never
    // empties one.
    qv_client_set_account(1, "b@example.org");
    EXPECT_EQ(cell(1, 1), "b@example.org");
    qv_client_set_account(1, nullptr);
    qv_client_set_hostname(1, nullptr);
    qv_client_set_state(1, QV_STATE_WORKING);
    EXPECT_EQ(cell(1, 0), "beta");
    EXPECT_EQ(cell(1, 1), "b@example.org");
    EXPECT_EQ(cell(1, 2), "Working");

    // A client whose row is not there yet (its addition not yet told):
    // nothing happens, result 0.
    int idx = -1;
    qv_client_new(&idx);
    ASSERT_EQ(idx, 3);
    qv_client_set_hostname(3, "delta");
    EXPECT_EQ(qvwin_status_change(3), QV_RC_OK);
    EXPECT_EQ(rows(), 3);
    EXPECT_EQ(qvwin_status_change(4), QV_RC_BAD_INDEX);
    // The record made here goes as it came: in a view the engine never knew it.
    EXPECT_EQ(qv_client_del(3), QV_RC_OK);
    EXPECT_EQ(rows(), 3);
}

TEST_F(MainWindow, NumbersInTheirCells)
{
    struct {
        float completed;
        int units;
        const char *appended_pct, *appended_units, *rewritten_pct, *rewritten_units;
    } cases[] = {
        {100.0F, 0, "100.00%", "0", "100.00%", "0"},
        {0.0F, 7, "0.00%", "7", "0.00%", "7"},
        {37.5F, 12, "37.50%", "12", "37.50%", "12"},
        // A new row's cells hold eight characters; a rewrite holds more.
        {1.0F, 123456789, "1.00%", "12345678", "1.00%", "123456789"},
    };
    // A client that comes with its numbers (as from an engine's table): a
    // listener before the window's gives them as the addition is told.
    static float completed = 0.0F;
    static int units = 0;
    const qv_listener_fn numbers = [](const qv_event_t &ev, void *) {
        if (ev.kind == QV_EV_CLIENT_ADDED) {
            qv_client_set_completed(ev.idx, completed);
            qv_client_set_units_done(ev.idx, units);
        }
    };
    qv_listen(QV_STAGE_FACTS, numbers, nullptr);
    for (const auto &c : cases) {
        SetUp();
        completed = c.completed;
        units = c.units;
        const int idx = qvtest::add_client("numbers");
        EXPECT_EQ(cell(0, 4), c.appended_pct);
        EXPECT_EQ(cell(0, 3), c.appended_units);
        qv_client_set_completed(idx, c.completed); // the row is written again
        EXPECT_EQ(cell(0, 4), c.rewritten_pct);
        EXPECT_EQ(cell(0, 3), c.rewritten_units);
    }
    qv_unlisten(numbers, nullptr);
}

TEST_F(MainWindow, OutsideTextIsShownAsValidPlainText)
{
    add_client("bad\xff\xfe host", "<b>me</b> & you");
    EXPECT_EQ(cell(0, 0), "bad\xef\xbf\xbd\xef\xbf\xbd host");
    EXPECT_EQ(cell(0, 1), "<b>me</b> & you");
    qv_client_set_account(0, "caf\xe9");
    EXPECT_EQ(cell(0, 1), "caf\xef\xbf\xbd");
    add_text_to_log(QV_LVL_INFO, "out\xc3 put <i>x</i>\n");
    EXPECT_EQ(log_text(), "out\xef\xbf\xbd put <i>x</i>\n");
}

TEST_F(MainWindow, LogColoursByLevel)
{
    // The colour of each level (chosen for the theme in use), the same for
    // every other value; warnings and errors marked by a symbol too.
    enum { CUTE, INFO, WARN, ERROR, FATAL, OTHER };
    struct {
        int level;
        const char *text;
        int colour;
        const char *symbol;
    } cases[] = {
        {QV_LVL_CUTE, "cute\n", CUTE, ""},
        {QV_LVL_INFO, "info\n", INFO, ""},
        {QV_LVL_WARN, "warn\n", WARN, "\u26A0"},
        {QV_LVL_ERROR, "error\n", ERROR, "\u2716"},
        {QV_LVL_FATAL, "fatal\n", FATAL, "\u2716"},
        {QV_LVL_DIAG, "diag\n", OTHER, ""},
        {QV_LVL_DUMP, "dump\n", OTHER, ""},
        {0, "zero\n", OTHER, ""},
        {QV_LVL_INFO | QV_LVL_WARN, "both\n", OTHER, ""},
    };
    std::string all;
    std::vector<std::vector<int>> colours(OTHER + 1);
    for (const auto &c : cases) {
        add_text_to_log(c.level, c.text);
        all += c.text;
        const std::vector<int> colour = log_row_colour(log_rows() - 1);
        EXPECT_NE(colour, (std::vector<int>{-1, -1, -1})) << c.text;
        if (colours[c.colour].empty())
            colours[c.colour] = colour;
        EXPECT_EQ(colour, colours[c.colour]) << c.text;
        EXPECT_EQ(log_row_symbol(log_rows() - 1), c.symbol) << c.text;
    }
    for (int a = 0; a <= OTHER; a++)
        for (int b = a + 1; b <= OTHER; b++)
            EXPECT_NE(colours[a], colours[b]) << a << " " << b;
    // Each message on a row of its own, in order.
    EXPECT_EQ(log_text(), all);
    // A selected row takes the theme's colours, readable on the selection.
    qvwin_log_view()->get_selection()->select_all();
    EXPECT_EQ(log_row_colour(0), (std::vector<int>{-1, -1, -1}));
    qvwin_log_view()->get_selection()->unselect_all();
}

TEST_F(MainWindow, LogKeepsItsNewestLines)
{
    for (int i = 0; i < 60000; i++)
        add_text_to_log(QV_LVL_INFO, ("line " + std::to_string(i) + "\n").c_str());
    EXPECT_EQ(log_rows(), QVLOG_MAX);
    EXPECT_EQ(log_row(0), "line 10000");
    EXPECT_EQ(log_row(QVLOG_MAX - 1), "line 59999");
}

TEST_F(MainWindow, LogFollowsTheEndUnlessScrolledUp)
{
    auto adj = qvwin_log_view()->get_vadjustment();
    auto at_end = [&] { return adj->get_value() + adj->get_page_size() >= adj->get_upper() - 4.0; };
    for (int i = 0; i < 200; i++)
        add_text_to_log(QV_LVL_INFO, "following\n");
    settle();
    EXPECT_GT(adj->get_upper(), adj->get_page_size());
    EXPECT_TRUE(at_end()) << adj->get_value() << " " << adj->get_page_size() << " "
                          << adj->get_upper();

    // The user scrolls to the top: new messages leave the view there.
    adj->set_value(0);
    settle();
    for (int i = 0; i < 200; i++)
        add_text_to_log(QV_LVL_INFO, "later\n");
    settle();
    EXPECT_EQ(adj->get_value(), 0);

    // Back at the end, the view follows again.
    adj->set_value(adj->get_upper() - adj->get_page_size());
    settle();
    for (int i = 0; i < 200; i++)
        add_text_to_log(QV_LVL_INFO, "again\n");
    settle();
    EXPECT_TRUE(at_end());
}

TEST_F(MainWindow, TrimmingKeepsTheViewOnWhatTheUserReads)
{
    for (int i = 0; i < QVLOG_MAX; i++)
        add_text_to_log(QV_LVL_INFO, ("line " + std::to_string(i) + "\n").c_str());
    settle();
    auto adj = qvwin_log_view()->get_vadjustment();
    adj->set_value(adj->get_upper() / 2);
    settle();
    auto top_line = [] {
        Gtk::TreeModel::Path top;
        Gtk::TreeModel::Path bottom;
        if (!qvwin_log_view()->get_visible_range(top, bottom))
            return std::string("<nothing shown>");
        return log_row(top[0]);
    };
    const std::string before = top_line();
    ASSERT_NE(before, "line 0");
    for (int i = 0; i < 1000; i++)
        add_text_to_log(QV_LVL_INFO, "more\n");
    settle();
    EXPECT_EQ(log_rows(), QVLOG_MAX);
    EXPECT_EQ(top_line(), before);
}

TEST_F(MainWindow, MenuKeyOpensTheMenuOfTheSelectedRow)
{
    add_client("alpha");
    add_client("beta");
    settle();
    gboolean handled = FALSE;
    // Nothing selected: no menu.
    g_signal_emit_by_name(qvwin_list_view()->gobj(), "popup-menu", &handled);
    EXPECT_FALSE(handled);
    EXPECT_FALSE(qvwin_popup_menu()->get_visible());

    Gtk::TreeModel::Path path;
    path.push_back(1);
    qvwin_list_view()->get_selection()->select(path);
    g_signal_emit_by_name(qvwin_list_view()->gobj(), "popup-menu", &handled);
    settle();
    EXPECT_TRUE(handled);
    EXPECT_EQ(qvwin_popup_client(), 1);
    EXPECT_TRUE(qvwin_popup_menu()->get_visible());
    qvwin_popup_menu()->popdown();
    settle();
}

TEST_F(MainWindow, PressSelectsARowAndOpensTheMenuForOtherButtons)
{
    add_client("alpha");
    add_client("beta");
    add_client("gamma");
    settle();
    int x = 0;
    int y = 0;
    row_point(1, x, y);
    press(x, y, 1);
    EXPECT_EQ(qvwin_popup_client(), 1);
    EXPECT_FALSE(qvwin_popup_menu()->get_visible());
    auto selected = qvwin_list_view()->get_selection()->get_selected();
    ASSERT_TRUE(selected);
    EXPECT_EQ(qvwin_list_selected(), 1);

    row_point(2, x, y);
    press(x, y, 3);
    EXPECT_EQ(qvwin_popup_client(), 2);
    EXPECT_TRUE(qvwin_popup_menu()->get_visible());
    qvwin_popup_menu()->popdown();
    settle();

    // Below the last row: no menu, no change of selection.
    press(x, y + 200, 3);
    EXPECT_EQ(qvwin_popup_client(), 2);
    EXPECT_FALSE(qvwin_popup_menu()->get_visible());
    EXPECT_EQ(qvwin_list_selected(), 2);
}

TEST_F(MainWindow, RemoveKeepsLaterRowsWithTheirClients)
{
    add_client("alpha");
    add_client("beta");
    add_client("gamma");
    settle();
    const unsigned gamma = qv_client_list[2].serial;
    int x = 0;
    int y = 0;
    row_point(1, x, y);
    press(x, y, 3);
    qvwin_popup_menu()->popdown();
    popup_handler(QVWIN_POPUP_REMOVE);
    qvtest::caught_up();
    ASSERT_EQ(qv_client_idx, 1);
    ASSERT_EQ(rows(), 2);
    EXPECT_EQ(cell(1, 0), "gamma");
    EXPECT_EQ(qv_client_find_serial(gamma), 1);
    // The former third client redraws its own, now second, row.
    qv_client_set_completed(1, 42.0F);
    EXPECT_EQ(cell(1, 4), "42.00%");
    EXPECT_EQ(cell(0, 4), "0.00%");

    // The menu opened on a client that is gone acts on nothing.
    row_point(1, x, y);
    press(x, y, 3);
    qvwin_popup_menu()->popdown();
    popup_handler(QVWIN_POPUP_REMOVE);
    qvtest::caught_up();
    ASSERT_EQ(rows(), 1);
    popup_handler(QVWIN_POPUP_REMOVE);
    qvtest::caught_up();
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(qv_client_idx, 0);
    EXPECT_EQ(cell(0, 0), "alpha");
}

TEST_F(MainWindow, ExpandOfAnOpenWindowOnlyWarns)
{
    add_client("alpha");
    settle();
    int x = 0;
    int y = 0;
    row_point(0, x, y);
    press(x, y, 3);
    qvwin_popup_menu()->popdown();
    popup_handler(QVWIN_POPUP_EXPAND);
    ASSERT_NE(qvwin_expanded(0), nullptr);
    qvwin_log_clear();
    popup_handler(QVWIN_POPUP_EXPAND);
    qvtest::close_details();
    EXPECT_EQ(log_text(), "alpha is already expanded.\n");
    EXPECT_EQ(log_row_colour(0), (std::vector<int>{0x0000, 0x3333, 0xAAAA})); // a warning
}

} // namespace
