// The Note column and the details window's Process section on the real
// widgets, with the clocks driven by the test: a running, a crashed (counting
// down), a stopped and a stalled client, and the countdown moving on the
// window's own once-a-second refresh.
#include <sys/wait.h>

#include <cstring>

#include "dialogs_fixture.h"

namespace
{

auto *const env = ::testing::AddGlobalTestEnvironment(new dialogs_env);

time_t fake_now = 0;
time_t fake_clock(time_t *out)
{
    if (out != nullptr)
        *out = fake_now;
    return fake_now;
}
gint64 fake_mono = 0;
gint64 fake_mono_clock()
{
    return fake_mono;
}
constexpr gint64 SEC = 1000000;
const char *const SEP = " \xc2\xb7 ";

class facts_window : public dialogs_test
{
  protected:
    void SetUp() override
    {
        dialogs_test::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
        fake_now = 1781611200; // 12:00:00 UTC
        fake_mono = 1000 * SEC;
        qvproc_clock = fake_clock;
        qvproc_wall_clock = fake_clock;
        qvfacts_clock = fake_mono_clock;
        qvproc_restart_check(nullptr); // the check next ticks at 12:00:10
        qvwin_main_window()->show();
        drain_events();
    }
    void TearDown() override
    {
        for (int i = 0; i <= qv_client_idx; i++)
            qv_client_list[i].pid = 0; // made-up pids are never signalled
        qvproc_clock = qv_boot_clock;
        qvproc_wall_clock = time;
        qvfacts_clock = qv_boot_clock_us;
        dialogs_test::TearDown();
    }

    static std::string note(int row)
    {
        qvwin_list_flush(); // rows are written once per frame
        return qvtest::cell_text(row, QVWIN_COL_NOTE);
    }

    // A client whose process runs since now, as a start leaves it.
    static int running(const char *host)
    {
        int idx = make_client(host, "client");
        qv_client_t *c = qv_client_get(idx);
        c->user_stopped = 0;
        c->pid = 400000 + idx;
        c->facts.started_at = fake_now;
        qvfacts_spawned(c, 0);
        qv_client_set_state(idx, QV_STATE_WORKING);
        return idx;
    }

    // Its process ends as child-exit handling records it.
    static void ends(int idx, int status)
    {
        qv_client_t *c = qv_client_get(idx);
        c->pid = -1;
        if (c->user_stopped == 0)
            c->died = static_cast<int>(fake_now);
        qvfacts_reaped(idx, status, 0);
        qv_client_set_state(idx, c->user_stopped ? QV_STATE_STOPPED : QV_STATE_CRASHED);
    }

    static std::string process(qv_expanded_widgets_t *w)
    {
        std::string out;
        for (Gtk::Label *l : {w->proc_pid, w->proc_started, w->proc_running, w->proc_restarts,
                              w->proc_last_exit, w->proc_next_restart, w->proc_last_output})
            out += (out.empty() ? "" : "|") + std::string(l->get_text());
        return out;
    }

    static qv_expanded_widgets_t *expand(int idx)
    {
        expand_button_callback(nullptr, idx);
        drain_events();
        return qvwin_expanded(idx);
    }

    // Runs the main loop until pred holds (the window's own tick), at most
    // a generous while.
    static bool loop_until(const std::function<bool()> &pred)
    {
        const gint64 end = g_get_monotonic_time() + 20 * SEC;
        while (!pred()) {
            if (g_get_monotonic_time() > end)
                return false;
            Gtk::Main::iteration(false);
            g_usleep(5000);
        }
        return true;
    }
};

TEST_F(facts_window, NoteIsTheSixthColumnAndFitsItsTexts)
{
    std::vector<std::string> titles;
    for (auto *col : qvwin_list_view()->get_columns())
        if (col->get_visible())
            titles.push_back(col->get_title());
    EXPECT_EQ(titles,
              (std::vector<std::string>{"Host", "Account", "State", "Units", "Complete", "Note"}));
    Gtk::TreeViewColumn *column = qvwin_list_column(QVWIN_COL_NOTE);
    const int empty_width = column->get_fixed_width();
    EXPECT_GT(empty_width, 0);

    int idx = running("wide");
    strcpy(qv_client_get(idx)->last_line,
           "ssh: Could not resolve hostname a-rather-long-host-name.example.org: Name or "
           "service not known");
    qv_client_set_seticmd(idx, "ssh -t a-rather-long-host-name.example.org setistart /x");
    ends(idx, W_EXITCODE(255, 0));
    drain_events();
    // The countdown first, ssh's reason alone; the whole sentence in the
    // cell's tooltip, and nowhere else in the list.
    const std::string text = note(0);
    EXPECT_EQ(text,
              std::string("restart in 10:10") + SEP + "ssh failed: Name or service not known");
    drain_events(); // the column is refitted from the main loop
    auto layout = qvwin_list_view()->create_pango_layout(text);
    int text_w = 0;
    int text_h = 0;
    layout->get_pixel_size(text_w, text_h);
    EXPECT_GE(column->get_fixed_width(), text_w);
    Gtk::TreeModel::Path path;
    path.push_back(0);
    Gdk::Rectangle note_cell;
    Gdk::Rectangle host_cell;
    qvwin_list_view()->get_cell_area(path, *column, note_cell);
    qvwin_list_view()->get_cell_area(path, *qvwin_list_view()->get_column(0), host_cell);
    int wx = 0;
    int wy = 0;
    qvwin_list_view()->convert_bin_window_to_widget_coords(
        note_cell.get_x() + 5, note_cell.get_y() + note_cell.get_height() / 2, wx, wy);
    EXPECT_EQ(qvwin_note_tooltip_at(wx, wy, false, nullptr),
              std::string("restart in 10:10") + SEP +
                  "ssh failed: ssh: Could not resolve hostname "
                  "a-rather-long-host-name.example.org: Name or service not known");
    qvwin_list_view()->convert_bin_window_to_widget_coords(
        host_cell.get_x() + 5, host_cell.get_y() + host_cell.get_height() / 2, wx, wy);
    EXPECT_EQ(qvwin_note_tooltip_at(wx, wy, false, nullptr), "");

    // The user's Stop: the note goes, and the column shrinks back.
    qv_client_get(idx)->user_stopped = 1;
    qv_client_set_state(idx, QV_STATE_STOPPED);
    EXPECT_EQ(note(0), "");
    drain_events(); // the column is refitted from the main loop
    EXPECT_EQ(column->get_fixed_width(), empty_width);
}

// Each situation as the row and the Process section show it.
TEST_F(facts_window, RunningCrashedStoppedStalled)
{
    // The clocks and the processes are made up in this process; a view's
    // facts are the engine's, made on its own clocks, which no test moves.
    QVTEST_STANDALONE_ONLY("the facts' clocks are the engine's in a view");
    int run = running("run");
    int crash = running("crash");
    int stop = running("stop");
    int stall = running("stall");
    qv_client_set_delay(crash, 600);

    // Three minutes on: the stalled one reported progress for a minute, then
    // nothing; the crashed one ended with 3; the user stopped the third.
    fake_mono += 1 * SEC;
    qvfacts_output(run);
    qv_client_set_completed(stall, 0.0F);
    for (int i = 1; i <= 6; i++) {
        fake_mono += 10 * SEC;
        qv_client_set_completed(stall, 5.0F * static_cast<float>(i));
    }
    fake_now += 180;
    fake_mono += 120 * SEC;
    qvfacts_output(run);
    ends(crash, W_EXITCODE(3, 0));
    qv_client_set_user_stopped(stop, 1);
    ends(stop, SIGINT);
    fake_mono += 360 * SEC; // eight minutes since the last report
    fake_now += 360;
    qvwin_facts_tick_now();

    EXPECT_EQ(note(run), "");
    // Due at 12:13:01; the check's next tick is overdue, so it counts from now.
    EXPECT_EQ(note(crash), std::string("restart in 4:10") + SEP + "exit 3");
    EXPECT_EQ(note(stop), "");
    EXPECT_EQ(note(stall), "no progress for 8 min");

    EXPECT_EQ(process(expand(run)), "400000|12:00:00|9 min|0|none|none: running|6 min ago");
    EXPECT_EQ(process(expand(crash)),
              "not running|12:00:00|not running|0|exit 3, at 12:03:00|in 4:10|none yet");
    EXPECT_EQ(process(expand(stop)), "not running|12:00:00|not running|0|killed by SIGINT, at "
                                     "12:03:00|none: stopped by the user|none yet");
    EXPECT_EQ(process(expand(stall)), "400003|12:00:00|9 min|0|none|none: running|none yet");

    // "Restart upon crash?" turned off by an Edit: the row and the Process
    // section follow at once, not at the next tick.
    qv_client_settings off;
    off.fields = QV_F_AUTORES;
    off.autores = 0;
    ASSERT_TRUE(qv_actions_get().edit(qv_client_get(crash)->serial, off));
    EXPECT_EQ(note(crash), std::string("automatic restart off") + SEP + "exit 3");
    EXPECT_EQ(qvwin_expanded(crash)->proc_next_restart->get_text(), "none: automatic restart off");
}

// The countdown moves on the window's own tick, in the row and in the
// Process section alike, and not while the main window is hidden.
TEST_F(facts_window, CountdownMovesEverySecond)
{
    int idx = running("tick");
    qv_client_get(idx)->delay = 600;
    ends(idx, SIGSEGV);
    drain_events();
    qv_expanded_widgets_t *w = expand(idx);
    EXPECT_EQ(note(idx), std::string("restart in 10:10") + SEP + "killed by SIGSEGV");
    EXPECT_EQ(std::string(w->proc_next_restart->get_text()), "in 10:10");

    fake_now += 1;
    ASSERT_TRUE(loop_until([&] { return note(idx).find("10:09") != std::string::npos; }))
        << note(idx);
    ASSERT_TRUE(loop_until([&] { return w->proc_next_restart->get_text() == "in 10:09"; }));

    qvwin_main_window()->hide();
    drain_events();
    fake_now += 59; // 12:01:00, the check's tick (it leaves the client alone)
    qvproc_restart_check(nullptr);
    fake_now += 1;
    qvwin_facts_tick_now();
    EXPECT_EQ(note(idx), std::string("restart in 10:09") + SEP + "killed by SIGSEGV");
    EXPECT_EQ(std::string(w->proc_next_restart->get_text()), "in 9:09"); // its own window shows
    qvwin_main_window()->show();
    drain_events();
    ASSERT_TRUE(loop_until([&] { return note(idx).find("9:09") != std::string::npos; }))
        << note(idx);
}

// "Trouble" shows a client that is stalled, silent or in a crash loop
// whatever its state, from the moment its note says so, and no longer once
// it is well again.
TEST_F(facts_window, TroubleTakesStalledSilentAndLoopingClients)
{
    // The clocks and the processes are made up in this process; a view's
    // facts are the engine's, made on its own clocks, which no test moves.
    QVTEST_STANDALONE_ONLY("the facts' clocks are the engine's in a view");
    qvsettings_set_int("watch", "silence-minutes", 5);
    const int well = running("well");
    const int quiet = running("quiet");
    const int stall = running("stall");
    const int loop = running("loop");
    qv_client_set_completed(stall, 0.0F);
    fake_mono += 10 * SEC;
    qvfacts_output(stall);
    qv_client_set_completed(stall, 5.0F);
    qv_client_get(loop)->loop.in_loop = 1;
    qv_client_get(loop)->loop.loop_crashes = 5;
    qvwin_list_filter("", QVWIN_SHOW_TROUBLE);
    auto shown = [] {
        qvwin_list_flush();
        drain_events();
        std::vector<std::string> out;
        for (const auto &row : qvwin_list_view()->get_model()->children())
            out.emplace_back(Glib::ustring(row[qvwin_list_columns().text[0]]));
        return out;
    };
    qvwin_facts_tick_now();
    EXPECT_EQ(shown(), std::vector<std::string>{"loop"});
    fake_mono += SEC * 5 * 60; // quiet has said nothing, stall's progress stopped
    qvfacts_output(well);
    qvfacts_output(loop);
    qvfacts_output(stall);
    qvwin_facts_tick_now();
    EXPECT_EQ(shown(), (std::vector<std::string>{"quiet", "stall", "loop"}));
    EXPECT_EQ(note(quiet), "no output for 5 min");
    qvfacts_output(quiet);
    qv_client_set_completed(stall, 10.0F);
    qv_client_get(loop)->loop = qv_client_loop_t{};
    qv_emit_client(QV_EV_CLIENT_CHANGED, loop, QV_F_CRASH_LOOP, QV_LOOP_RECOVERED);
    qvwin_facts_tick_now();
    EXPECT_EQ(shown(), std::vector<std::string>{});
    qvwin_list_filter("", QVWIN_SHOW_ALL);
    qvsettings_set_int("watch", "silence-minutes", 30);
}

} // namespace
