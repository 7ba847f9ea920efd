// The log pane on its real widgets (under Xvfb): times, find, the filters by
// level and client, and Save log….
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log_view.h"
#include "pump.h"
#include "window_fixture.h"

namespace
{

time_t fake_now = 0;
time_t fake_clock(time_t *out)
{
    if (out != nullptr)
        *out = fake_now;
    return fake_now;
}

// Runs the main loop for at least `ms` and until nothing is pending: the
// find waits a moment after typing, layout happens on the frame clock.
void settle(int ms = 60)
{
    const gint64 until = g_get_monotonic_time() + gint64{ms} * 1000;
    do {
        while (Gtk::Main::events_pending())
            Gtk::Main::iteration(false);
        g_usleep(2000);
    } while (g_get_monotonic_time() < until || Gtk::Main::events_pending());
}

// A real key press sent to the main window, which hands it to the widget
// with the keyboard focus as it does for a typed key.
void key(guint keyval, GdkModifierType state = GdkModifierType(0))
{
    GdkEvent *ev = gdk_event_new(GDK_KEY_PRESS);
    ev->key.window = GDK_WINDOW(g_object_ref(qvwin_main_window()->get_window()->gobj()));
    ev->key.keyval = keyval;
    ev->key.state = state;
    ev->key.time = GDK_CURRENT_TIME;
    GdkKeymapKey *keys = nullptr;
    gint n = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                          keyval, &keys, &n) &&
        n > 0) {
        ev->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        g_free(keys);
    }
    GdkSeat *seat = gdk_display_get_default_seat(gdk_display_get_default());
    gdk_event_set_device(ev, gdk_seat_get_keyboard(seat));
    gtk_main_do_event(ev);
    gdk_event_free(ev);
    settle();
}

// The relative luminance of a colour of 16-bit components, and the contrast
// ratio of two, as the guidelines for readable text measure them.
double luminance(const std::vector<int> &rgb)
{
    double sum = 0;
    const double weight[3] = {0.2126, 0.7152, 0.0722};
    for (int i = 0; i < 3; i++) {
        const double v = rgb[i] / 65535.0;
        sum += weight[i] * (v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
    }
    return sum;
}

double contrast(const std::vector<int> &a, const std::vector<int> &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The ground the theme gives the log's rows.
std::vector<int> log_ground()
{
    GtkStyleContext *context = qvwin_log_view()->get_style_context()->gobj();
    GdkRGBA *rgba = nullptr;
    gtk_style_context_get(context, GTK_STATE_FLAG_NORMAL, "background-color", &rgba, nullptr);
    std::vector<int> out = {static_cast<int>(std::lround(rgba->red * 65535)),
                            static_cast<int>(std::lround(rgba->green * 65535)),
                            static_cast<int>(std::lround(rgba->blue * 65535))};
    gdk_rgba_free(rgba);
    return out;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class LogPane : public ::testing::Test
{
  protected:
    static inline std::string dir;

    static void SetUpTestSuite()
    {
        setenv("TZ", "UTC", 1);
        tzset();
        char tmpl[] = "/tmp/qvlogpane-XXXXXX";
        dir = mkdtemp(tmpl);
        qvtest::start_window("test_logpane",
                             [] { qvsettings_use_file((dir + "/settings.ini").c_str()); });
        setdbgflags = 63;
        qvutil_reset_mask();
        qvwin_main_window()->resize(700, 600);
        settle();
    }

    static void TearDownTestSuite()
    {
        g_autofree char *cmd = g_strdup_printf("rm -rf '%s'", dir.c_str());
        (void)system(cmd);
    }

    void SetUp() override
    {
        qvtest::remove_all();
        qvlog_clock = fake_clock;
        fake_now = 1797429757; // 14:02:37 UTC
        qvwin_log_controls().bar->set_search_mode(false);
        qvwin_log_controls().level->set_active(0);
        qvwin_log_controls().client->set_active(0);
        qvwin_log_controls().times->set_active(true);
        qvwin_log_clear();
        settle();
    }

    void TearDown() override
    {
        qvlog_clock = time;
    }

    // A client in the table and the list, added as the Add dialog does.
    static int add_client(const char *host)
    {
        return qvtest::add_client(host, nullptr);
    }

    static void select_row(int row)
    {
        Gtk::TreeModel::Path path;
        path.push_back(row);
        qvwin_list_view()->get_selection()->select(path);
        settle();
    }

    // Types a text into the find's entry as a person would, and waits for
    // the find to run.
    static void find(const char *text)
    {
        qvwin_log_find_open();
        qvwin_log_controls().entry->set_text(text);
        settle(400);
    }
};

TEST_F(LogPane, TimesShownByDefaultAndHidden)
{
    dbg(QV_LVL_INFO, "first\n");
    fake_now += 3600 + 61;
    dbg(QV_LVL_ERROR, "second, no line end");
    dbg(QV_LVL_WARN, "third\n");
    EXPECT_EQ(log_text(), "14:02:37 first\n15:03:38 second, no line end\n15:03:38 third\n");
    // The line, time and all, in its level's colour, its symbol before it.
    EXPECT_NE(log_row_colour(1), log_row_colour(0));
    EXPECT_EQ(log_row_symbol(1), "\u2716");

    qvwin_log_controls().times->set_active(false);
    settle();
    EXPECT_EQ(log_text(), "first\nsecond, no line end\nthird\n");
    EXPECT_EQ(qvsettings_get_bool("log", "show-times", 1), 0);
    dbg(QV_LVL_INFO, "fourth\n");
    EXPECT_EQ(log_text(), "first\nsecond, no line end\nthird\nfourth\n");

    qvwin_log_controls().times->set_active(true);
    settle();
    EXPECT_EQ(qvsettings_get_bool("log", "show-times", 0), 1);
    EXPECT_EQ(log_text(),
              "14:02:37 first\n15:03:38 second, no line end\n15:03:38 third\n15:03:38 fourth\n");
}

// Entries kept between two frames are shown together by the next one, in the
// order they came and through the filter in force then; a filter change
// before that frame shows each of them once.
TEST_F(LogPane, EntriesBetweenFramesComeInTogetherOnce)
{
    qvwin_log_controls().times->set_active(false);
    qvwin_log_controls().level->set_active(1); // warnings and errors
    settle();
    auto model = qvwin_log_view()->get_model();
    int inserted = 0;
    auto conn = model->signal_row_inserted().connect(
        [&inserted](const Gtk::TreeModel::Path &, const Gtk::TreeModel::iterator &) {
            inserted++;
        });
    dbg(QV_LVL_INFO, "i1\n");
    dbg(QV_LVL_WARN, "w1\n");
    dbg(QV_LVL_ERROR, "e1\ntwo lines\n");
    dbg(QV_LVL_INFO, "i2\n");
    dbg(QV_LVL_WARN, "w2\n");
    EXPECT_EQ(inserted, 0) << "nothing shown before the frame";
    // The main loop's next frame (or its stand-in) shows them, no call needed.
    EXPECT_TRUE(pump_until([&inserted] { return inserted == 4; }));
    conn.disconnect();
    EXPECT_EQ(log_text(), "w1\ne1\ntwo lines\nw2\n");

    dbg(QV_LVL_WARN, "w3\n");
    dbg(QV_LVL_INFO, "i3\n");
    qvwin_log_controls().level->set_active(0); // the view is built anew before the frame
    settle();
    EXPECT_EQ(log_text(), "i1\nw1\ne1\ntwo lines\ni2\nw2\nw3\ni3\n");

    // A flood with no frame between is shown a few hundred at a time, not
    // held back until the main loop is free to draw.
    for (int i = 0; i < 2000; i++)
        dbg(QV_LVL_INFO, "flood %d\n", i);
    EXPECT_GE(static_cast<int>(qvwin_log_view()->get_model()->children().size()), 8 + 1500);
    EXPECT_EQ(log_row(log_rows() - 1), "flood 1999");
}

// Ctrl+F in the log opens the bar; every match is highlighted and counted;
// Enter, Shift+Enter and the arrows go round the matches; new lines are
// searched as they come; Escape closes the bar and clears the highlights.
// Every level reads at 4.5:1 or better on the pane's ground in Adwaita and
// in its dark variant, which the pane follows when the theme changes while it
// is open; warnings and errors carry a symbol, which a copy leaves out.
TEST_F(LogPane, LevelsReadWellInLightAndDarkThemesAndCarryASymbol)
{
    struct level_case {
        int level;
        const char *symbol;
    };
    const level_case levels[] = {
        {QV_LVL_CUTE, ""},        {QV_LVL_INFO, ""},        {QV_LVL_WARN, "\u26A0"},
        {QV_LVL_ERROR, "\u2716"}, {QV_LVL_FATAL, "\u2716"}, {QV_LVL_DIAG, ""},
    };
    for (const level_case &c : levels)
        dbg(c.level, "level %d\n", c.level);
    settle();
    ASSERT_EQ(log_rows(), 6);
    auto settings = Gtk::Settings::get_default();
    settings->property_gtk_theme_name() = "Adwaita";
    for (const bool dark : {false, true, false}) {
        SCOPED_TRACE(dark ? "Adwaita-dark" : "Adwaita");
        settings->property_gtk_application_prefer_dark_theme() = dark;
        settle(200);
        const std::vector<int> ground = log_ground();
        EXPECT_EQ(luminance(ground) < 0.18, dark);
        for (int i = 0; i < 6; i++) {
            SCOPED_TRACE(levels[i].level);
            EXPECT_GE(contrast(log_row_colour(i), ground), 4.5);
            EXPECT_EQ(log_row_symbol(i), levels[i].symbol);
        }
    }
    EXPECT_EQ(log_text().find("\u26A0"), std::string::npos);

    auto clipboard = Gtk::Clipboard::get();
    qvwin_log_view()->grab_focus();
    key(GDK_KEY_a, GDK_CONTROL_MASK);
    key(GDK_KEY_c, GDK_CONTROL_MASK);
    EXPECT_EQ(clipboard->wait_for_text(), log_text());
    EXPECT_EQ(log_text().substr(0, 17), "14:02:37 level 1\n");
}

TEST_F(LogPane, FindHighlightsCountsAndSteps)
{
    dbg(QV_LVL_INFO, "alpha Crashed\n");
    dbg(QV_LVL_INFO, "beta fine\n");
    dbg(QV_LVL_ERROR, "gamma crashed twice: CRASHED\n");
    qvwin_log_view()->grab_focus();
    key(GDK_KEY_f, GDK_CONTROL_MASK);
    ASSERT_TRUE(qvwin_log_controls().bar->get_search_mode());
    EXPECT_TRUE(qvwin_log_controls().entry->has_focus());
    EXPECT_TRUE(qvwin_log_controls().find->get_active());

    qvwin_log_controls().entry->set_text("crashed");
    settle(400);
    EXPECT_EQ(log_highlights(), (std::vector<std::string>{"Crashed", "crashed", "CRASHED"}));
    const std::string count = qvwin_log_controls().count->get_text();
    ASSERT_EQ(count.substr(1), " of 3");
    int at = count[0] - '0';
    auto expect_current = [&](int n) {
        EXPECT_EQ(qvwin_log_controls().count->get_text(), std::to_string(n) + " of 3");
        static const char *const texts[] = {"Crashed", "crashed", "CRASHED"};
        EXPECT_EQ(log_highlights(true), std::vector<std::string>{texts[n - 1]});
    };
    expect_current(at);

    const struct {
        guint keyval;
        GdkModifierType state;
        Gtk::Button *button;
        int step;
    } moves[] = {
        {GDK_KEY_Return, GdkModifierType(0), nullptr, 1},
        {GDK_KEY_Return, GdkModifierType(0), nullptr, 1},
        {GDK_KEY_Return, GdkModifierType(0), nullptr, 1},
        {GDK_KEY_Return, GDK_SHIFT_MASK, nullptr, -1},
        {0, GdkModifierType(0), qvwin_log_controls().prev, -1},
        {0, GdkModifierType(0), qvwin_log_controls().next, 1},
        {GDK_KEY_g, GDK_CONTROL_MASK, nullptr, 1},
    };
    for (const auto &m : moves) {
        if (m.button != nullptr) {
            m.button->clicked();
            settle();
        } else {
            key(m.keyval, m.state);
        }
        at = (at - 1 + m.step + 3) % 3 + 1;
        expect_current(at);
        qvwin_log_controls().entry->grab_focus();
    }

    // A new line is searched as it comes in (with the next frame); the count follows.
    dbg(QV_LVL_INFO, "delta crashed too\n");
    qvwin_log_flush();
    EXPECT_EQ(qvwin_log_controls().count->get_text(), std::to_string(at) + " of 4");
    EXPECT_EQ(log_highlights().size(), 4U);

    find("no such text");
    EXPECT_EQ(qvwin_log_controls().count->get_text(), "No matches");
    EXPECT_TRUE(log_highlights().empty());

    find("beta");
    EXPECT_EQ(qvwin_log_controls().count->get_text(), "1 of 1");
    key(GDK_KEY_Escape);
    EXPECT_FALSE(qvwin_log_controls().bar->get_search_mode());
    EXPECT_FALSE(qvwin_log_controls().find->get_active());
    EXPECT_TRUE(log_highlights().empty());
    EXPECT_TRUE(qvwin_log_view()->has_focus());

    // The search button opens it again, empty.
    qvwin_log_controls().find->clicked();
    settle();
    EXPECT_TRUE(qvwin_log_controls().bar->get_search_mode());
    EXPECT_TRUE(qvwin_log_controls().entry->has_focus());
    EXPECT_EQ(qvwin_log_controls().count->get_text(), "");
}

// In a log longer than the view, the current match is scrolled into view:
// first the one at or below the top of the view, then round to the others.
TEST_F(LogPane, FindScrollsToTheCurrentMatch)
{
    for (int i = 0; i < 300; i++)
        dbg(QV_LVL_INFO, i == 5 || i == 250 ? "line %d has the needle\n" : "line %d\n", i);
    settle();
    auto row_in_view = [](int row) {
        Gtk::TreeModel::Path top;
        Gtk::TreeModel::Path bottom;
        return qvwin_log_view()->get_visible_range(top, bottom) && top[0] <= row &&
               row <= bottom[0];
    };
    ASSERT_FALSE(row_in_view(250));
    // No match below the top of the view: the find starts again at the first.
    find("NEEDLE");
    EXPECT_EQ(qvwin_log_controls().count->get_text(), "1 of 2");
    EXPECT_TRUE(row_in_view(5));
    key(GDK_KEY_Return);
    EXPECT_EQ(qvwin_log_controls().count->get_text(), "2 of 2");
    EXPECT_EQ(log_highlights(true), std::vector<std::string>{"needle"});
    EXPECT_TRUE(row_in_view(250));
    EXPECT_FALSE(row_in_view(5));
    // Closed and opened again from there, it starts at the match in view.
    key(GDK_KEY_Escape);
    find("needle");
    EXPECT_EQ(qvwin_log_controls().count->get_text(), "2 of 2");
}

// A filter change keeps a view scrolled up on the entry at its top (or the
// next one shown); a view at the end stays at the end.
TEST_F(LogPane, FilterChangeKeepsThePlaceOfAViewScrolledUp)
{
    qvwin_log_controls().times->set_active(false);
    for (int i = 0; i < 1000; i++)
        dbg(i % 10 == 0 ? QV_LVL_WARN : QV_LVL_INFO, "line %d\n", i);
    settle();
    // The text of the first row at least half shown.
    auto top_row = [] {
        Gdk::Rectangle first;
        qvwin_log_view()->get_background_area(Gtk::TreeModel::Path("0"),
                                              *qvwin_log_view()->get_column(0), first);
        Gtk::TreeModel::Path path;
        Gtk::TreeViewColumn *column = nullptr;
        int x = 0;
        int y = 0;
        if (!qvwin_log_view()->get_path_at_pos(1, first.get_height() / 2, path, column, x, y))
            return std::string("<none>");
        return log_row(path[0]);
    };
    auto at_end = [] {
        auto adj = qvwin_log_view()->get_vadjustment();
        return adj->get_value() + adj->get_page_size() >= adj->get_upper() - 4.0;
    };
    ASSERT_TRUE(at_end());
    auto adj = qvwin_log_view()->get_vadjustment();
    adj->set_value(adj->get_upper() * 0.5 - 0.5 * adj->get_upper() / 1000);
    settle();
    const std::string before = top_row();
    ASSERT_EQ(before.rfind("line 49", 0), 0U) << before;
    const int at = std::stoi(before.substr(5));

    qvwin_log_controls().level->set_active(1);
    settle();
    EXPECT_EQ(top_row(), "line " + std::to_string((at + 9) / 10 * 10));
    qvwin_log_controls().level->set_active(0);
    settle();
    EXPECT_EQ(top_row(), "line " + std::to_string((at + 9) / 10 * 10));
    EXPECT_FALSE(at_end());

    adj->set_value(adj->get_upper() - adj->get_page_size());
    settle();
    qvwin_log_controls().level->set_active(1);
    settle();
    EXPECT_TRUE(at_end());
    EXPECT_EQ(log_row(log_rows() - 1), "line 990");
}

// Rows are selected as lines of text are, and copied as shown: Ctrl+A and
// Ctrl+C, or a right click and the log's menu. An entry of several lines
// shows a row per line, the time before the first; a client's CR LF line
// ends show as line ends.
TEST_F(LogPane, SelectedRowsAreCopiedAsShown)
{
    dbg(QV_LVL_ERROR, "two lines:\r\n  the second\r\n");
    fake_now += 1;
    dbg(QV_LVL_INFO, "after\n");
    settle();
    EXPECT_EQ(log_text(), "14:02:37 two lines:\n  the second\n14:02:38 after\n");
    // Each line of an entry in its level's colour and with its symbol.
    EXPECT_EQ(log_row_colour(1), log_row_colour(0));
    EXPECT_NE(log_row_colour(1), log_row_colour(2));
    EXPECT_EQ(log_row_symbol(1), "\u2716");
    auto clipboard = Gtk::Clipboard::get();
    clipboard->set_text("old");

    qvwin_log_view()->grab_focus();
    key(GDK_KEY_a, GDK_CONTROL_MASK);
    key(GDK_KEY_c, GDK_CONTROL_MASK);
    EXPECT_EQ(clipboard->wait_for_text(), "14:02:37 two lines:\n  the second\n14:02:38 after\n");

    // A right click on a row outside the selection selects it alone; the
    // menu's Copy copies it.
    qvwin_log_view()->get_selection()->unselect_all();
    qvwin_log_view()->get_selection()->select(Gtk::TreeModel::Path("0"));
    Gdk::Rectangle area;
    Gtk::TreeModel::Path last;
    last.push_back(2);
    qvwin_log_view()->get_cell_area(last, *qvwin_log_view()->get_column(0), area);
    GdkEvent *ev = gdk_event_new(GDK_BUTTON_PRESS);
    ev->button.window = GDK_WINDOW(g_object_ref(qvwin_log_view()->get_bin_window()->gobj()));
    ev->button.x = area.get_x() + 5;
    ev->button.y = area.get_y() + area.get_height() / 2.0;
    ev->button.button = 3;
    ev->button.time = GDK_CURRENT_TIME;
    gdk_event_set_device(
        ev, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(ev);
    gdk_event_free(ev);
    settle();
    EXPECT_EQ(qvwin_log_view()->get_selection()->count_selected_rows(), 1);
    GList *attached = gtk_menu_get_for_attach_widget(GTK_WIDGET(qvwin_log_view()->gobj()));
    ASSERT_EQ(g_list_length(attached), 1U);
    auto *menu = Glib::wrap(GTK_MENU(attached->data));
    EXPECT_TRUE(menu->get_visible());
    std::vector<Gtk::Widget *> items = menu->get_children();
    ASSERT_EQ(items.size(), 2U);
    auto *copy = dynamic_cast<Gtk::MenuItem *>(items[0]);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->get_label(), "_Copy");
    copy->activate();
    menu->popdown();
    settle();
    EXPECT_EQ(clipboard->wait_for_text(), "14:02:38 after\n");

    // The level filter hides or shows an entry with all its rows.
    qvwin_log_controls().level->set_active(2);
    settle();
    EXPECT_EQ(log_text(), "14:02:37 two lines:\n  the second\n");
}

// A line wider than the pane can be scrolled to: the rows are as wide as the
// widest line.
TEST_F(LogPane, ALongLineCanBeScrolledTo)
{
    const std::string wide(150, 'W');
    dbg(QV_LVL_INFO, "short\n");
    dbg(QV_LVL_INFO, "%s\n", wide.c_str());
    settle();
    int width = 0;
    int height = 0;
    qvwin_log_view()->create_pango_layout("14:02:37 " + wide)->get_pixel_size(width, height);
    ASSERT_GT(width, qvwin_log_view()->get_allocated_width());
    EXPECT_GE(qvwin_log_view()->get_column(0)->get_width(), width);
    EXPECT_GE(qvwin_log_view()->get_hadjustment()->get_upper(), width);
}

// Each level filter and the client filter, against messages of every level
// about two clients and about none.
TEST_F(LogPane, FiltersByLevelAndClient)
{
    qvwin_log_controls().times->set_active(false);
    const int a = add_client("alpha");
    const int b = add_client("beta");
    dbgc(a, QV_LVL_INFO, "a info\n");
    dbgc(b, QV_LVL_WARN, "b warn\n");
    dbg(QV_LVL_ERROR, "none error\n");
    dbgc(a, QV_LVL_ERROR, "a error\n");
    dbgc(a, QV_LVL_DIAG, "a trace\n");
    dbgc(b, QV_LVL_FATAL, "b fatal\n");
    dbgc(a, QV_LVL_WARN, "a warn\n");

    const struct {
        int level_row;
        int client_row;
        int selected; // list row selected, -1 for none
        const char *shown;
    } cases[] = {
        {0, 0, -1, "a info\nb warn\nnone error\na error\na trace\nb fatal\na warn\n"},
        {1, 0, -1, "b warn\nnone error\na error\nb fatal\na warn\n"},
        {2, 0, -1, "none error\na error\nb fatal\n"},
        {0, 1, -1, ""},
        {0, 1, 0, "a info\na error\na trace\na warn\n"},
        {1, 1, 0, "a error\na warn\n"},
        {2, 1, 0, "a error\n"},
        {2, 1, 1, "b fatal\n"},
        {0, 1, 1, "b warn\nb fatal\n"},
        {0, 0, 1, "a info\nb warn\nnone error\na error\na trace\nb fatal\na warn\n"},
    };
    for (const auto &c : cases) {
        if (c.selected < 0)
            qvwin_list_view()->get_selection()->unselect_all();
        else
            select_row(c.selected);
        qvwin_log_controls().level->set_active(c.level_row);
        qvwin_log_controls().client->set_active(c.client_row);
        settle();
        EXPECT_EQ(log_text(), c.shown) << c.level_row << " " << c.client_row << " " << c.selected;
    }

    // A new message shows only when the filter lets it through; nothing is lost.
    qvwin_log_controls().client->set_active(1);
    dbgc(b, QV_LVL_INFO, "b info\n");
    dbgc(a, QV_LVL_INFO, "a info again\n");
    EXPECT_EQ(log_text(), "b warn\nb fatal\nb info\n");
    EXPECT_EQ(qvlog_count(), 9);
    // The remembered level filter.
    qvwin_log_controls().level->set_active(2);
    g_autofree char *key = qvsettings_get_string("log", "level");
    EXPECT_STREQ(key, "errors");
}

// With the list shown sorted, the selected row still names its own client.
TEST_F(LogPane, SelectedClientThroughASortedList)
{
    qvwin_log_controls().times->set_active(false);
    const int a = add_client("alpha");
    const int b = add_client("beta");
    dbgc(a, QV_LVL_INFO, "about alpha\n");
    dbgc(b, QV_LVL_INFO, "about beta\n");
    qvwin_list_sort(0, true); // the Host title clicked twice
    qvwin_log_controls().client->set_active(1);
    select_row(0); // beta, first when sorted from z to a
    EXPECT_EQ(log_text(), "about beta\n");
    select_row(1);
    EXPECT_EQ(log_text(), "about alpha\n");
    qvwin_list_sort(-1, false);
}

// A filter change under a full store: the view shows exactly what the filter
// lets through, still follows the end, and keeps dropping the oldest.
TEST_F(LogPane, FilterChangeUnderAFullStore)
{
    qvwin_log_controls().times->set_active(false);
    for (int i = 0; i < QVLOG_MAX; i++)
        dbg(i % 10 == 0 ? QV_LVL_ERROR : QV_LVL_DIAG, "line %d\n", i);
    settle();
    EXPECT_EQ(log_rows(), QVLOG_MAX);

    qvwin_log_controls().level->set_active(2);
    settle(200);
    EXPECT_EQ(log_rows(), QVLOG_MAX / 10);
    auto first_line = [] { return log_row(0); };
    EXPECT_EQ(first_line(), "line 0");
    auto adj = qvwin_log_view()->get_vadjustment();
    EXPECT_GE(adj->get_value() + adj->get_page_size(), adj->get_upper() - 4.0);

    // The next error drops "line 0" from the store and from the view.
    dbg(QV_LVL_ERROR, "newest\n");
    EXPECT_EQ(first_line(), "line 10");
    EXPECT_EQ(qvlog_count(), QVLOG_MAX);

    qvwin_log_controls().level->set_active(0);
    settle(200);
    EXPECT_EQ(log_rows(), QVLOG_MAX);
    EXPECT_EQ(first_line(), "line 1");
    adj = qvwin_log_view()->get_vadjustment();
    EXPECT_GE(adj->get_value() + adj->get_page_size(), adj->get_upper() - 4.0);
}

// Save log… writes the entries shown with their times and levels; a failure
// is said in a dialog and in the log, and changes nothing on disk.
TEST_F(LogPane, SaveWritesWhatIsShownAndReportsAFailure)
{
    const int a = add_client("alpha");
    dbgc(a, QV_LVL_ERROR, "alpha crashed\n");
    dbg(QV_LVL_INFO, "about nothing\n");
    fake_now += 2;
    dbgc(a, QV_LVL_INFO, "alpha restarted\n");
    select_row(0);
    qvwin_log_controls().client->set_active(1);
    settle();

    const std::string path = dir + "/saved.log";
    EXPECT_EQ(qvwin_log_save_to(path.c_str()), QV_RC_OK);
    EXPECT_EQ(read_file(path), "2026-12-16 14:02:37 error  alpha crashed\n"
                               "2026-12-16 14:02:39 info   alpha restarted\n");
    EXPECT_EQ(qvwin_log_save_error_dialog(), nullptr);

    const std::string bad = dir + "/no/such/folder/saved.log";
    qvwin_log_controls().client->set_active(0);
    EXPECT_EQ(qvwin_log_save_to(bad.c_str()), QV_RC_LOG_SAVE);
    settle();
    Gtk::MessageDialog *dlg = qvwin_log_save_error_dialog();
    ASSERT_NE(dlg, nullptr);
    EXPECT_TRUE(dlg->get_visible());
    const std::string secondary = dlg->property_secondary_text().get_value();
    EXPECT_EQ(secondary.rfind("Couldn't save the log to " + bad + ": ", 0), 0U) << secondary;
    EXPECT_NE(log_text().find("Couldn't save the log to " + bad + ": "), std::string::npos);
    EXPECT_FALSE(g_file_test((dir + "/no").c_str(), G_FILE_TEST_EXISTS));
    dlg->response(Gtk::RESPONSE_CLOSE);
    settle();
    EXPECT_EQ(qvwin_log_save_error_dialog(), nullptr);

    // The button opens the usual file chooser, for saving.
    qvwin_log_controls().save->clicked();
    settle();
    Gtk::FileChooserDialog *chooser = nullptr;
    for (Gtk::Window *w : Gtk::Window::list_toplevels())
        if (auto *c = dynamic_cast<Gtk::FileChooserDialog *>(w); c && c->get_visible())
            chooser = c;
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser->get_action(), Gtk::FILE_CHOOSER_ACTION_SAVE);
    EXPECT_TRUE(chooser->get_do_overwrite_confirmation());
    chooser->response(Gtk::RESPONSE_CANCEL);
    settle();
}

// The last run's entries, read back from the log file, are entries like any
// other: the level and client filters, find and Save treat them as they
// treat this run's.
TEST_F(LogPane, LastRunsEntriesAreFilteredFoundAndSavedAlike)
{
    qvwin_log_controls().times->set_active(false);
    const int a = add_client("alpha");
    const unsigned serial = qv_client_list[a].serial;
    qvlog_add_earlier(fake_now - 3600, QV_LVL_ERROR, serial, "alpha crashed last night\n");
    qvlog_add_earlier(fake_now - 3500, QV_LVL_INFO, 0, "an old note\n");
    dbgc(a, QV_LVL_ERROR, "alpha crashed again\n");
    dbg(QV_LVL_INFO, "a new note\n");
    settle();
    EXPECT_EQ(log_text(),
              "alpha crashed last night\nan old note\nalpha crashed again\na new note\n");

    select_row(0);
    qvwin_log_controls().level->set_active(2);  // errors
    qvwin_log_controls().client->set_active(1); // the selected client
    settle();
    EXPECT_EQ(log_text(), "alpha crashed last night\nalpha crashed again\n");
    const std::string path = dir + "/both-runs.log";
    EXPECT_EQ(qvwin_log_save_to(path.c_str()), QV_RC_OK);
    EXPECT_EQ(read_file(path), "2026-12-16 13:02:37 error  alpha crashed last night\n"
                               "2026-12-16 14:02:37 error  alpha crashed again\n");

    qvwin_log_controls().level->set_active(0);
    qvwin_log_controls().client->set_active(0);
    find("note");
    EXPECT_EQ(log_highlights(), (std::vector<std::string>{"note", "note"}));
    EXPECT_EQ(qvwin_log_controls().count->get_text().substr(1), " of 2");
}

// Every control takes the keyboard and has a name a screen reader says.
TEST_F(LogPane, ControlsAreNamedAndTakeTheKeyboard)
{
    qvwin_log_find_open();
    settle(300);
    Gtk::Widget *controls[] = {
        qvwin_log_controls().level, qvwin_log_controls().client, qvwin_log_controls().times,
        qvwin_log_controls().find,  qvwin_log_controls().save,   qvwin_log_controls().entry,
        qvwin_log_controls().prev,  qvwin_log_controls().next,   qvwin_log_view()};
    for (Gtk::Widget *w : controls) {
        EXPECT_FALSE(w->get_accessible()->get_name().empty()) << G_OBJECT_TYPE_NAME(w->gobj());
        w->grab_focus();
        settle(10);
        EXPECT_TRUE(w->has_focus() || (w->get_parent() && w->get_parent()->get_focus_child()))
            << w->get_accessible()->get_name();
        EXPECT_TRUE(qvwin_log_has_focus()) << w->get_accessible()->get_name();
    }
    qvwin_list_view()->grab_focus();
    EXPECT_FALSE(qvwin_log_has_focus());
}

} // namespace
