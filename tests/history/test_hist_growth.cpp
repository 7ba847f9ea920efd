// What keeps the history from growing without end, and records that belong
// to one client: exits compacted into runs of one cause, a client dying in a
// unit again and again, totals lines of two clients interleaved, the
// retention setting, and the program's end by SIGINT closing the history.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "file_text.h"
#include "hist_case.h"

using namespace hist_test;

namespace
{

// A run of exits with one cause is one row: its count and its first and
// last time. Another cause starts a new run; another client's exits in
// between do not end one.
TEST_F(HistTest, ExitsOfOneCauseCompactIntoRuns)
{
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    const int refused = 255 << 8;
    (void)snprintf(qv_client_list[a].last_line, sizeof qv_client_list[a].last_line,
                   "ssh: connect to host alpha port 22: Connection refused");
    gint64 first = 0;
    for (int i = 0; i < 360; i++) { // an hour of a crash loop, every 10 s
        advance(10);
        if (i == 0)
            first = wall_us / G_USEC_PER_SEC;
        qvhist_process_exit(a, refused);
        if (i % 100 == 0)
            qvhist_process_exit(b, SIGSEGV);
    }
    const gint64 last = wall_us / G_USEC_PER_SEC;
    advance(10);
    qvhist_process_exit(a, SIGSEGV);
    advance(10);
    qvhist_process_exit(a, refused);

    auto runs = rows("SELECT c.hostname, e.cause, e.count, e.at, e.last_at FROM exits e"
                     " JOIN clients c ON c.id = e.client WHERE c.hostname = 'alpha' ORDER BY e.id");
    ASSERT_EQ(runs.size(), 3U);
    const std::string cause = "ssh failed: ssh: connect to host alpha port 22: Connection refused";
    EXPECT_EQ(runs[0], (std::vector<std::string>{"alpha", cause, "360", std::to_string(first),
                                                 std::to_string(last)}));
    EXPECT_EQ(runs[1][1], "killed by SIGSEGV");
    EXPECT_EQ(runs[1][2], "1");
    EXPECT_EQ(runs[1][4], "NULL");
    EXPECT_EQ(runs[2][1], cause);
    EXPECT_EQ(runs[2][2], "1");
    EXPECT_EQ(rows("SELECT count, cause FROM exits e JOIN clients c ON c.id = e.client"
                   " WHERE c.hostname = 'beta'"),
              (std::vector<std::vector<std::string>>{{"4", "killed by SIGSEGV"}}));

    // The export tells every exit: the run with its count, first and last.
    std::string out = dir + "/export.csv";
    char *error = nullptr;
    ASSERT_EQ(qvhist_export_csv(out.c_str(), &error), QV_RC_OK);
    const std::string csv = read_file(out);
    EXPECT_NE(csv.find("alpha,ssh -t alpha setistart /usr/local/seti," + cause + ",360," +
                       qv_text_date_time(static_cast<time_t>(first)) + "," +
                       qv_text_date_time(static_cast<time_t>(last)) + "\r\n"),
              std::string::npos)
        << csv;
}

// A client that dies in its unit and resumes it from its checkpoint, again
// and again, adds a unit row only for the runs that make progress (or finish).
TEST_F(HistTest, ClientDyingInItsUnitAddsRowsOnlyForProgress)
{
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    feed(a, unit_start());
    feed(a, progress(0, 30, 3), 60);
    qvhist_process_exit(a, SIGSEGV);
    const std::vector<std::string> resume = {"Found data file", "Scanning checkpoint file.",
                                             "Data Info:", "Sky coordinates: 12.345 RA, 4.50 Dec",
                                             "Source: Arecibo Radio Observatory"};
    for (int i = 0; i < 50; i++) { // dies before any progress, every time
        feed(a, resume, 2);
        qvhist_process_exit(a, SIGSEGV);
    }
    EXPECT_EQ(rows("SELECT ended, pct_start, pct_end FROM units"),
              (std::vector<std::vector<std::string>>{{"crashed", "0.0", "30.0"}}));
    EXPECT_EQ(rows("SELECT count FROM exits")[0][0], "51");

    // A run that makes progress has its row, with the data it resumed.
    feed(a, resume, 2);
    feed(a, progress(30, 40, 1), 60);
    qvhist_process_exit(a, SIGSEGV);
    // One that finishes without a progress line too.
    feed(a, resume, 2);
    feed(a, {"Done with work unit."});
    auto units = rows("SELECT ended, pct_start, pct_end, coords, source FROM units ORDER BY id");
    ASSERT_EQ(units.size(), 3U);
    EXPECT_EQ(units[1], (std::vector<std::string>{"crashed", "40.0", "40.0", "12.345 RA, 4.50 Dec",
                                                  "Arecibo Radio Observatory"}));
    EXPECT_EQ(units[2][0], "done");
    EXPECT_EQ(units[2][2], "100.0");
    EXPECT_EQ(units[2][4], "Arecibo Radio Observatory");
}

// Each client's totals line is recorded with its own count of units, even
// when two clients' totals lines come interleaved.
TEST_F(HistTest, TotalsAreEachClientsOwn)
{
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    feed(a, {"Number of work units processed: 10"});
    feed(b, {"Number of work units processed: 2000"});
    feed(a, {"Total CPU time: 1.500 hours"});
    feed(b, {"Total CPU time: 900.250 hours"});
    EXPECT_EQ(rows("SELECT c.hostname, t.units, t.cpu_hours FROM totals t"
                   " JOIN clients c ON c.id = t.client ORDER BY t.id"),
              (std::vector<std::vector<std::string>>{{"alpha", "10", "1.5"},
                                                     {"beta", "2000", "900.25"}}));
    EXPECT_EQ(stats(a).total_units, 10);
    EXPECT_EQ(stats(b).total_units, 2000);
}

// [history] keep-days: what is older goes, a batch at a time; what is newer
// stays, and so does each client's newest totals line. A value that is not
// a number of days is said once and keeps everything.
TEST_F(HistTest, RetentionRemovesWhatIsOlderInBatches)
{
    const std::string settings = dir + "/settings.ini";
    qvsettings_use_file(settings.c_str());
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    whole_unit(a, 1);
    whole_unit(b, 1);
    qvhist_process_exit(a, SIGSEGV);
    qvhist_close();
    // 1,200 units of alpha and 10 of beta, a day apart, going back in time;
    // an old exit run, and old totals lines only for beta.
    std::string sql = "BEGIN;";
    const gint64 now = start_wall;
    const gint64 day = 86400;
    for (gint64 i = 1; i <= 1200; i++)
        sql += "INSERT INTO units(client, started, finished, ended) VALUES(1, " +
               std::to_string(now - i * day - 600) + ", " + std::to_string(now - i * day) +
               ", 'done');";
    for (gint64 i = 1; i <= 10; i++)
        sql += "INSERT INTO units(client, started, ended) VALUES(2, " +
               std::to_string(now - i * day * 10) + ", 'unknown');";
    sql += "INSERT INTO exits(client, at, cause, count, last_at) VALUES(1, " +
           std::to_string(now - 400 * day) + ", 'exit 1', 7, " + std::to_string(now - 300 * day) +
           ");";
    sql += "DELETE FROM totals WHERE client = 2;";
    for (gint64 i : {200, 100})
        sql += "INSERT INTO totals(client, at, units, cpu_hours) VALUES(2, " +
               std::to_string(now - i * day) + ", " + std::to_string(1000 - i) + ", 5);";
    ASSERT_TRUE(db_exec(path, sql + "COMMIT;"));

    write_file(settings, "[history]\nkeep-days=a year\n");
    qvsettings_use_file(settings.c_str());
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    EXPECT_EQ(qvhist_keep_days(), 0);
    EXPECT_EQ(qvhist_prune_step(), 0);
    EXPECT_EQ(said("Setting keep-days in [history]").size(), 1U);
    EXPECT_EQ(rows("SELECT count(*) FROM units")[0][0], "1212");

    write_file(settings, "[history]\nkeep-days=30\n");
    qvsettings_use_file(settings.c_str());
    int steps = 0;
    while (qvhist_prune_step() != 0 && steps < 100)
        steps++;
    EXPECT_GT(steps, 3); // alpha's 1,170 old units took more than one batch
    EXPECT_EQ(rows("SELECT client, count(*) FROM units GROUP BY client"),
              (std::vector<std::vector<std::string>>{{"1", "30"}, {"2", "3"}}));
    EXPECT_EQ(rows("SELECT count(*) FROM exits WHERE cause = 'exit 1'")[0][0], "0");
    EXPECT_EQ(rows("SELECT count(*) FROM exits")[0][0], "1"); // today's
    // beta's newest totals line stays, however old.
    EXPECT_EQ(rows("SELECT units FROM totals WHERE client = 2"),
              (std::vector<std::vector<std::string>>{{"900"}}));
    EXPECT_EQ(stats(b).total_units, 900);
    EXPECT_EQ(stats(a).units_24h, 1);
    // The freed pages went back: the file has incremental vacuum.
    EXPECT_EQ(rows("PRAGMA freelist_count")[0][0], "0");
    qvsettings_use_file(nullptr);
}

// keep-days changed while the program runs (Preferences): a retention pass
// begins at once, from the main loop, without a restart.
TEST_F(HistTest, ChangedRetentionTakesEffectAtOnce)
{
    const std::string settings = dir + "/settings.ini";
    qvsettings_use_file(settings.c_str());
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    qvhist_attach();
    whole_unit(a, 1); // alpha's row in the clients table, and a unit of today
    // 60 units of alpha, half a day less than 1 to 60 days old: 30 of them
    // are older than 30 days.
    std::string sql = "BEGIN;";
    for (gint64 i = 1; i <= 60; i++)
        sql += "INSERT INTO units(client, started, finished, ended) VALUES(1, " +
               std::to_string(start_wall - i * 86400 + 43200 - 600) + ", " +
               std::to_string(start_wall - i * 86400 + 43200) + ", 'done');";
    ASSERT_TRUE(db_exec(path, sql + "COMMIT;"));
    qvsettings_set_int("history", "keep-days", 30);
    const gint64 give_up_at = g_get_monotonic_time() + gint64{20} * G_USEC_PER_SEC;
    while (rows("SELECT count(*) FROM units")[0][0] != "31" && g_get_monotonic_time() < give_up_at)
        if (g_main_context_iteration(nullptr, FALSE) == FALSE)
            g_usleep(10000);
    EXPECT_EQ(rows("SELECT count(*) FROM units")[0][0], "31");
    qvsettings_use_file(nullptr);
}

// A window attached to an engine reads the engine's history and never
// removes from it, whatever keep-days says: the engine does.
TEST_F(HistTest, AFollowerRemovesNothing)
{
    const std::string settings = dir + "/settings.ini";
    qvsettings_use_file(settings.c_str());
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    qvhist_attach();
    whole_unit(a, 1);
    const std::string old_unit = "INSERT INTO units(client, started, finished, ended) VALUES(1, " +
                                 std::to_string(start_wall - gint64{90} * 86400) + ", " +
                                 std::to_string(start_wall - gint64{90} * 86400 + 600) +
                                 ", 'done');";
    ASSERT_TRUE(db_exec(path, old_unit));
    qvhist_follow_elsewhere(1);
    qvsettings_set_int("history", "keep-days", 30);
    EXPECT_EQ(qvhist_prune_step(), 0);
    EXPECT_EQ(rows("SELECT count(*) FROM units")[0][0], "2");
    qvhist_follow_elsewhere(0);
    while (qvhist_prune_step() != 0) {
    }
    EXPECT_EQ(rows("SELECT count(*) FROM units")[0][0], "1"); // the same file, pruned as usual
    qvsettings_use_file(nullptr);
}

// ---- SIGINT

gboolean give_up(gpointer /*data*/)
{
    _exit(99);
}

// The program's side: the history open on `db`, one stand-in working
// through its units, the main loop until SIGINT ends it.
[[noreturn]] void run_program(const std::string &db)
{
    if (qvproc_init() != QV_RC_OK)
        _exit(97);
    qv_client_reset_table();
    int idx = -1;
    qv_client_new(&idx);
    qv_client_set_hostname(idx, "one");
    qv_client_set_seticmd(idx, (std::string(QV_STANDIN) + " --speed 0.02 --steps 400").c_str());
    qvhist_wall_clock = g_get_real_time;
    qvhist_mono_clock = qv_boot_clock_us;
    if (qvhist_open(db.c_str()) != QV_RC_OK)
        _exit(96);
    qvproc_start_all();
    g_timeout_add(30000, give_up, nullptr);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    _exit(98);
}

TEST_F(HistTest, SigintEndsTheUnitsInProgressStopped)
{
    ASSERT_EQ(g_mkdir_with_parents((dir + "/data/quorvane").c_str(), 0700), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        run_program(path);
    // Once the stand-in is inside a unit, the program is interrupted.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool in_unit = false;
    while (!in_unit && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto open = rows("SELECT count(*) FROM units WHERE ended IS NULL");
        in_unit = !open.empty() && open[0][0] != "0";
    }
    ASSERT_TRUE(in_unit);
    ASSERT_EQ(kill(child, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    auto last = rows("SELECT ended, finished IS NOT NULL FROM units ORDER BY id DESC LIMIT 1");
    ASSERT_EQ(last.size(), 1U);
    EXPECT_EQ(last[0], (std::vector<std::string>{"stopped", "1"}));
    EXPECT_EQ(rows("SELECT count(*) FROM units WHERE ended IS NULL")[0][0], "0");
}

} // namespace
