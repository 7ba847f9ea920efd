// The window over several computers, on the real widgets: the Computer
// column and the filter's choice of computers, the rows of a computer whose
// connection is gone (greyed, their Note counting), the question before
// Start all and Stop all reach several computers, log entries that name
// their computer, the details window's computer, and the Computers dialog.
// The computers' states come from stand-ins the tests set; a client is
// marked as another computer's as the fleet marks its copies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log_view.h"
#include "window/computers.h"
#include "window_fixture.h"

namespace
{

std::string home;
const char *const SEP = " \xc2\xb7 ";

time_t fake_now = 1781611200; // 12:00:00 UTC
time_t fake_clock(time_t *out)
{
    if (out != nullptr)
        *out = fake_now;
    return fake_now;
}

// The stand-in computers: 1..size().
std::vector<qvfleet_computer_view> computers;

int fake_count()
{
    return static_cast<int>(computers.size());
}

qvfleet_computer_view fake_get(int computer)
{
    if (computer < 1 || computer > fake_count()) {
        qvfleet_computer_view here;
        here.label = qvfleet_label(0);
        here.state = qvfleet_state::connected;
        here.lost_since = 0;
        return here;
    }
    return computers[static_cast<size_t>(computer - 1)];
}

int fake_connected()
{
    int n = 0;
    for (const qvfleet_computer_view &v : computers)
        n += v.state == qvfleet_state::connected ? 1 : 0;
    return n;
}

const qvwin_fleet_source fake_source = {fake_count, fake_get, fake_connected, nullptr};

qvfleet_computer_view computer(const char *label, const char *dest,
                               qvfleet_state state = qvfleet_state::connected)
{
    qvfleet_computer_view v;
    v.label = label;
    v.dest = dest;
    v.state = state;
    v.lost_since = 0;
    return v;
}

void settle(int ms = 40)
{
    const gint64 until = g_get_monotonic_time() + gint64{ms} * 1000;
    do {
        while (Gtk::Main::events_pending())
            Gtk::Main::iteration(false);
        g_usleep(2000);
    } while (g_get_monotonic_time() < until || Gtk::Main::events_pending());
}

std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class env : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qvfleet-XXXXXX";
        home = mkdtemp(tmpl);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        setenv("XDG_STATE_HOME", (home + "/.state").c_str(), 1);
        setenv("XDG_DATA_HOME", (home + "/.data").c_str(), 1);
        // No computer a test lists is ever reached: the route fails at once.
        setenv("QUORVANE_RSH", "false", 1);
        setenv("TZ", "UTC", 1);
        tzset();
        qvtest::start_window("gui-fleet", [] {
            qvrc_init();
            qvrc_read(nullptr);
        });
        qvwin_main_window()->show();
        settle();
    }
};
auto *const environment = ::testing::AddGlobalTestEnvironment(new env);

class Fleet : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qvtest::remove_all();
        computers.clear();
        qvproc_wall_clock = fake_clock;
        qvwin_fleet_set_source(&fake_source);
        qvwin_fleet_changed(0);
        qvwin_list_filter("", QVWIN_SHOW_ALL);
        qvwin_list_filter_computer(-1);
        qvwin_list_sort(-1, false);
    }
    void TearDown() override
    {
        if (Gtk::Dialog *d = qvwin_computers_dialog())
            d->response(Gtk::RESPONSE_CLOSE);
        if (Gtk::MessageDialog *q = qvwin_fleet_question())
            q->response(Gtk::RESPONSE_CANCEL);
        qvtest::close_details();
        // The stand-ins' clients are this computer's again, for this
        // computer's Remove to take them.
        for (int i = 0; i <= qv_client_idx; i++)
            qv_client_list[i].computer = 0;
        qvtest::remove_all();
        computers.clear();
        qvwin_fleet_changed(0);
        qvwin_fleet_set_source(nullptr);
        qvproc_wall_clock = time;
        settle();
    }

    // Lists the stand-ins and adds a client per host, then marks each as on
    // its computer (as the fleet marks its copies), once all are in their
    // places: a view puts a client it adds among this computer's own.
    static void add_clients(const std::vector<std::pair<const char *, int>> &clients)
    {
        qvwin_fleet_changed(0);
        std::vector<unsigned> serials;
        for (const auto &[host, on] : clients) {
            const int idx = qvtest::add_client(host);
            ASSERT_GE(idx, 0);
            serials.push_back(qv_client_list[idx].serial);
        }
        for (size_t i = 0; i < clients.size(); i++) {
            const int idx = qv_client_find_serial(serials[i]);
            ASSERT_GE(idx, 0);
            qv_client_list[idx].computer = clients[i].second;
            qvwin_list_mark(idx);
        }
        qvwin_list_flush();
    }

    // The host column of the rows shown, top to bottom.
    static std::vector<std::string> shown_hosts()
    {
        qvwin_list_flush();
        std::vector<std::string> out;
        for (const auto &row : qvwin_list_view()->get_model()->children())
            out.push_back(Glib::ustring(row[qvwin_list_columns().text[QVWIN_COL_HOST]]));
        return out;
    }

    static bool row_live(int row)
    {
        qvwin_list_flush();
        return (*qvwin_list_store()->children()[row])[qvwin_list_columns().live];
    }

    static std::vector<std::string> visible_titles()
    {
        std::vector<std::string> titles;
        for (auto *col : qvwin_list_view()->get_columns())
            if (col->get_visible())
                titles.push_back(col->get_title());
        return titles;
    }
};

// Without computers the list keeps its columns; with one listed the
// Computer column comes first and names each row's computer, and it goes
// again with the last one.
TEST_F(Fleet, ComputerColumnOnlyWhileComputersAreListed)
{
    add_clients({{"alpha", 0}});
    const std::vector<std::string> plain = {"Host",  "Account",  "State",
                                            "Units", "Complete", "Note"};
    EXPECT_EQ(visible_titles(), plain);

    computers = {computer("lab", "me@lab")};
    qvwin_fleet_changed(0);
    add_clients({{"beta", 1}});
    std::vector<std::string> with = plain;
    with.insert(with.begin(), "Computer");
    EXPECT_EQ(visible_titles(), with);
    EXPECT_EQ(qvtest::cell_text(0, QVWIN_COL_COMPUTER), "this computer");
    EXPECT_EQ(qvtest::cell_text(1, QVWIN_COL_COMPUTER), "lab");
    Gtk::TreeViewColumn *column = qvwin_list_column(QVWIN_COL_COMPUTER);
    int min = 0;
    int title = 0;
    column->get_button()->get_preferred_width(min, title);
    EXPECT_GE(column->get_fixed_width(), title);

    // A rename shows in the rows.
    computers[0].label = "cellar";
    qvwin_fleet_changed(1);
    EXPECT_EQ(qvtest::cell_text(1, QVWIN_COL_COMPUTER), "cellar");

    computers.clear();
    qvwin_fleet_changed(0);
    EXPECT_EQ(visible_titles(), plain);
}

// The Computer title sorts as the others do (by label, then reversed, then
// the file's order); the filter bar keeps one computer, and the text filter
// finds a computer's label.
TEST_F(Fleet, SortAndFilterByComputer)
{
    computers = {computer("lab", "me@lab"), computer("attic", "attic")};
    add_clients({{"alpha", 0}, {"beta", 1}, {"gamma", 2}, {"delta", 1}});

    qvwin_list_column(QVWIN_COL_COMPUTER)->clicked();
    EXPECT_EQ(shown_hosts(), (std::vector<std::string>{"gamma", "beta", "delta", "alpha"}));
    qvwin_list_column(QVWIN_COL_COMPUTER)->clicked();
    // Reversed; rows of one computer stay in the file's order.
    EXPECT_EQ(shown_hosts(), (std::vector<std::string>{"alpha", "beta", "delta", "gamma"}));
    qvwin_list_column(QVWIN_COL_COMPUTER)->clicked();
    EXPECT_EQ(qvwin_list_sort_column(), -1);
    EXPECT_EQ(shown_hosts(), (std::vector<std::string>{"alpha", "beta", "gamma", "delta"}));

    const struct {
        int keep;
        const char *text;
        std::vector<std::string> hosts;
        const char *title;
    } cases[] = {
        {-1, "", {"alpha", "beta", "gamma", "delta"}, "Clients"},
        {0, "", {"alpha"}, "Clients (1 of 4)"},
        {1, "", {"beta", "delta"}, "Clients (2 of 4)"},
        {2, "", {"gamma"}, "Clients (1 of 4)"},
        {-1, "att", {"gamma"}, "Clients (1 of 4)"},
        {1, "del", {"delta"}, "Clients (1 of 4)"},
        {2, "lab", {}, "Clients (0 of 4)"}, // one computer kept: its label is not searched
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.keep) + " " + c.text);
        qvwin_list_filter(c.text, QVWIN_SHOW_ALL);
        qvwin_list_filter_computer(c.keep);
        EXPECT_EQ(shown_hosts(), c.hosts);
        EXPECT_EQ(qvwin_list_title(), c.title);
    }

    // A computer no longer listed is no longer kept.
    qvwin_list_filter("", QVWIN_SHOW_ALL);
    qvwin_list_filter_computer(2);
    computers.pop_back();
    qvwin_fleet_changed(0);
    EXPECT_EQ(qvwin_list_computer_filter(), -1);
}

// A computer whose connection is gone: its rows keep their last state,
// greyed, the Note says since when and when the next try comes, and both
// move on with the clock on the once-a-second refresh; the rows of the
// others are untouched, and a reconnect gives the rows back their own.
TEST_F(Fleet, LostComputerRowsGreyWithCountingNote)
{
    computers = {computer("lab", "me@lab"), computer("attic", "attic")};
    add_clients({{"alpha", 0}, {"beta", 1}, {"gamma", 2}});
    const std::string alpha_note = Glib::ustring(qvwin_note_text(0));
    const std::string beta_state = qvtest::cell_text(1, QVWIN_COL_STATE);
    for (int row = 0; row < 3; row++)
        EXPECT_TRUE(row_live(row)) << row;

    computers[0].state = qvfleet_state::lost;
    computers[0].lost_since = fake_now - 125;
    computers[0].retry_in_s = 30;
    qvwin_fleet_changed(1);
    EXPECT_FALSE(row_live(1));
    EXPECT_TRUE(row_live(0));
    EXPECT_TRUE(row_live(2));
    EXPECT_EQ(qvtest::cell_text(1, QVWIN_COL_NOTE),
              std::string("connection lost 2 min ago") + SEP + "retrying in 0:30");
    EXPECT_EQ(qvtest::cell_text(1, QVWIN_COL_STATE), beta_state); // the last known state
    EXPECT_EQ(qvtest::cell_text(0, QVWIN_COL_NOTE), alpha_note);

    // The refresh moves the times on.
    fake_now += 60;
    computers[0].retry_in_s = 5;
    qvwin_facts_tick_now();
    EXPECT_EQ(qvtest::cell_text(1, QVWIN_COL_NOTE),
              std::string("connection lost 3 min ago") + SEP + "retrying in 0:05");
    // Trying again: it says so.
    computers[0].state = qvfleet_state::connecting;
    computers[0].retry_in_s = -1;
    qvwin_facts_tick_now();
    EXPECT_EQ(qvtest::cell_text(1, QVWIN_COL_NOTE),
              std::string("connection lost 3 min ago") + SEP + "connecting…");
    EXPECT_FALSE(row_live(1));

    computers[0].state = qvfleet_state::connected;
    computers[0].lost_since = 0;
    qvwin_fleet_changed(1);
    EXPECT_TRUE(row_live(1));
    EXPECT_EQ(qvtest::cell_text(1, QVWIN_COL_NOTE), Glib::ustring(qvwin_note_text(1)).raw());
    EXPECT_EQ(qvtest::cell_text(1, QVWIN_COL_NOTE).find("connection lost"), std::string::npos);
}

// Each state in words, as the dialog shows it.
TEST_F(Fleet, StatesInWords)
{
    const time_t now = fake_now;
    qvfleet_computer_view v = computer("lab", "me@lab");
    const struct {
        qvfleet_state state;
        time_t lost_since;
        int retry;
        const char *why;
        std::string text;
    } cases[] = {
        {qvfleet_state::connecting, 0, -1, "", "connecting…"},
        {qvfleet_state::connected, 0, -1, "", "connected"},
        {qvfleet_state::lost, now - 45, 75, "",
         std::string("connection lost 45 s ago") + SEP + "retrying in 1:15"},
        {qvfleet_state::lost, now - 7200, -1, "", "connection lost 2 h ago"},
        {qvfleet_state::connecting, now - 300, -1, "",
         std::string("connection lost 5 min ago") + SEP + "connecting…"},
        {qvfleet_state::no_engine, 0, 300, "", std::string("no engine") + SEP + "retrying in 5:00"},
        {qvfleet_state::wrong_version, 0, -1, "", "wrong version"},
        {qvfleet_state::failed, 0, 20, "Host key verification failed.",
         std::string("Host key verification failed.") + SEP + "retrying in 0:20"},
        {qvfleet_state::failed, 0, -1, "", "could not connect"},
    };
    for (const auto &c : cases) {
        v.state = c.state;
        v.lost_since = c.lost_since;
        v.retry_in_s = c.retry;
        v.why = c.why;
        EXPECT_EQ(qvwin_fleet_state_text(v, now), c.text);
    }
}

// Start all and Stop all over several computers ask first, naming the
// clients and the computers they reach; Cancel does nothing. With only this
// computer's clients reached they act at once, as before.
TEST_F(Fleet, StartAndStopAllAskOverSeveralComputers)
{
    computers = {computer("lab", "me@lab"), computer("attic", "attic"),
                 computer("cellar", "cellar", qvfleet_state::lost)};
    add_clients({{"alpha", 0}, {"beta", 1}, {"gamma", 1}, {"delta", 2}, {"omega", 3}});
    EXPECT_EQ(qvwin_fleet_mass_question(true), "Start all 4 clients on 3 computers?");
    EXPECT_EQ(qvwin_fleet_mass_question(false), "Stop all 4 clients on 3 computers?");

    qvtest::find_button(qvwin_main_window(), " Start all ")->clicked();
    settle();
    Gtk::MessageDialog *q = qvwin_fleet_question();
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(q->get_visible());
    EXPECT_EQ(q->property_text().get_value(), "Start all 4 clients on 3 computers?");
    q->response(Gtk::RESPONSE_CANCEL);
    settle();
    EXPECT_EQ(qvwin_fleet_question(), nullptr);
    EXPECT_EQ(qv_client_list[0].state, QV_STATE_STOPPED); // nothing was started

    // One client reached elsewhere.
    computers[0].state = qvfleet_state::lost;
    EXPECT_EQ(qvwin_fleet_mass_question(true), "Start all 2 clients on 2 computers?");
    computers[1].state = qvfleet_state::lost;
    EXPECT_EQ(qvwin_fleet_mass_question(true), "");
    qvtest::find_button(qvwin_main_window(), " Stop all ")->clicked();
    settle();
    EXPECT_EQ(qvwin_fleet_question(), nullptr);
}

// An entry another computer's engine made names that computer in the pane,
// in a copy and in a saved log; this computer's entries stay as they were.
TEST_F(Fleet, LogEntriesNameTheirComputer)
{
    computers = {computer("lab", "me@lab")};
    add_clients({{"alpha", 0}, {"beta", 1}});
    qvwin_log_clear();
    qvwin_log_controls().times->set_active(false);
    add_text_to_log(QV_LVL_INFO, "local words\n", qv_client_list[0].serial);
    qvlog_report_from(1, fake_now, QV_LVL_INFO, qv_client_list[1].serial, "remote words\n", 0);
    qvlog_report_from(1, fake_now, QV_LVL_WARN, 0, "engine words\n", 0);
    settle();
    EXPECT_EQ(log_text(), "local words\nlab: remote words\nlab: engine words\n");

    const std::string path = home + "/saved.log";
    ASSERT_EQ(qvwin_log_save_to(path.c_str()), QV_RC_OK);
    const std::string saved = file_text(path);
    EXPECT_NE(saved.find("info   local words\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("info   lab: remote words\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("warn   lab: engine words\n"), std::string::npos) << saved;
    // A computer no longer listed has no name to give: no empty prefix.
    computers.clear();
    qvwin_fleet_changed(0);
    EXPECT_EQ(qvwin_fleet_log_origin(1), "");
    EXPECT_EQ(qvwin_fleet_log_origin(0), "");
    qvwin_log_controls().times->set_active(true);
}

// The details window names the computer, and says when what it shows is
// only the last known state.
TEST_F(Fleet, DetailsShowTheComputer)
{
    computers = {computer("lab", "me@lab")};
    add_clients({{"alpha", 0}, {"beta", 1}});
    qvwin_details_show(1);
    settle();
    qv_expanded_widgets_t *w = qvwin_expanded(1);
    ASSERT_NE(w, nullptr);
    ASSERT_NE(w->proc_computer, nullptr);
    qvwin_details_process_refresh(1, w);
    EXPECT_EQ(w->proc_computer->get_text(), "lab");
    computers[0].state = qvfleet_state::lost;
    computers[0].lost_since = fake_now - 60;
    qvwin_details_process_refresh(1, w);
    EXPECT_EQ(w->proc_computer->get_text(), std::string("lab") + SEP + "connection lost 1 min ago");
}

// The dialog opens with Ctrl+K, lists this computer first and
// each computer with its destination and state, kept current.
TEST_F(Fleet, DialogListsTheComputersAndTheirStates)
{
    computers = {computer("lab", "me@lab"), computer("attic", "attic", qvfleet_state::failed)};
    computers[1].why = "ssh: connect to host attic port 22: Connection refused";
    gtk_accel_groups_activate(G_OBJECT(qvwin_main_window()->gobj()), GDK_KEY_k,
                              GDK_CONTROL_MASK); // Ctrl+K
    settle();
    Gtk::Dialog *d = qvwin_computers_dialog();
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->get_visible());
    EXPECT_EQ(d->get_title(), "Computers");
    const std::vector<std::string> rows = qvwin_computers_rows();
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0].substr(0, rows[0].find('|')), "this computer");
    EXPECT_EQ(rows[1], "lab|me@lab|connected");
    EXPECT_EQ(rows[2], "attic|attic|ssh: connect to host attic port 22: Connection refused");

    // This computer is neither renamed nor removed; one without an engine
    // offers to start it.
    EXPECT_FALSE(qvwin_computers_press("rename", 0, "x", ""));
    EXPECT_FALSE(qvwin_computers_press("remove", 0, "", ""));
    EXPECT_FALSE(qvwin_computers_press("start", 1, "", ""));
    computers[0].state = qvfleet_state::no_engine;
    qvwin_fleet_changed(1);
    EXPECT_EQ(qvwin_computers_rows()[1], "lab|me@lab|no engine");
    EXPECT_TRUE(qvwin_computers_press("start", 1, "", ""));
    EXPECT_NE(qvwin_computers_message().raw().find("engine on lab"), std::string::npos);

    // Escape closes it.
    GdkEvent *ev = gdk_event_new(GDK_KEY_PRESS);
    ev->key.window = GDK_WINDOW(g_object_ref(d->get_window()->gobj()));
    ev->key.keyval = GDK_KEY_Escape;
    ev->key.time = GDK_CURRENT_TIME;
    d->event(ev);
    gdk_event_free(ev);
    settle();
    EXPECT_EQ(qvwin_computers_dialog(), nullptr);
}

// A destination ssh would take for an option, or one with a space, is
// refused in the dialog with the reason, and nothing is stored; a good one
// is added to [computers].
TEST_F(Fleet, DialogRefusesUnsafeDestinations)
{
    qvwin_fleet_set_source(nullptr); // the fleet's own list, read from the file
    qvwin_computers_show();
    settle();
    const std::string ini = home + "/.config/quorvane/settings.ini";
    for (const char *dest : {"-oProxyCommand=x", "a b", "lab\tx"}) {
        SCOPED_TRACE(dest);
        ASSERT_TRUE(qvwin_computers_press("add", -1, "lab", dest));
        settle();
        EXPECT_FALSE(qvwin_computers_message().empty());
        EXPECT_EQ(qvwin_computers_message().raw().find("Added"), std::string::npos);
        EXPECT_TRUE(qvcomputers_list().empty());
        EXPECT_EQ(file_text(ini).find("[computers]"), std::string::npos);
        EXPECT_EQ(qvwin_computers_rows().size(), 1U);
    }
    ASSERT_TRUE(qvwin_computers_press("add", -1, "lab", "me@lab"));
    settle();
    EXPECT_EQ(qvwin_computers_message(), "Added lab.");
    ASSERT_EQ(qvcomputers_list().size(), 1U);
    EXPECT_EQ(qvcomputers_list()[0].dest, "me@lab");
    // The same label twice is refused too.
    ASSERT_TRUE(qvwin_computers_press("add", -1, "lab", "other"));
    EXPECT_EQ(qvcomputers_list().size(), 1U);
    EXPECT_NE(qvwin_computers_message(), "Added lab.");
    qvcomputers_remove("lab");
    qvfleet_reload();
}

} // namespace
