// The work-unit history against a real SQLite database in a temporary
// folder: what a client's output records, crashes and stops, a restart of the
// program, renamed clients, the schema check, every way the database can fail,
// the time-left estimate, the figures and the CSV export.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "file_text.h"
#include "hist_case.h"

using namespace hist_test;

namespace
{

// ---- recording

TEST_F(HistTest, TranscriptOfSeveralUnitsIsRecordedAsRows)
{
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    for (int n = 1; n <= 3; n++)
        whole_unit(a, 40 + n);

    auto units = rows("SELECT c.hostname, u.account, u.ended, u.started, u.finished, u.wall,"
                      " u.pct_start, u.pct_end, u.source, u.recdate, u.coords, u.basefreq"
                      " FROM units u JOIN clients c ON c.id = u.client ORDER BY u.id");
    ASSERT_EQ(units.size(), 3U);
    // A unit: from "All data received." to "Done with work unit.": 6 data and
    // smoothing lines at 1 s, 10 progress lines at 60 s, the done line.
    const gint64 unit_span = 6 + 600 + 1;
    for (size_t i = 0; i < units.size(); i++) {
        const auto &u = units[i];
        EXPECT_EQ(u[0], "alpha");
        EXPECT_EQ(u[1], "alpha@example.org");
        EXPECT_EQ(u[2], "done");
        EXPECT_EQ(std::stoll(u[4]) - std::stoll(u[3]), unit_span) << i;
        EXPECT_DOUBLE_EQ(std::stod(u[5]), static_cast<double>(unit_span));
        EXPECT_EQ(u[6], "0.0");
        EXPECT_EQ(u[7], "100.0");
        EXPECT_EQ(u[8], "Arecibo Radio Observatory");
        EXPECT_EQ(u[9], "2451234.56789 (Mon Mar 01 01:38:03 1999)");
        EXPECT_EQ(u[10], "12.345 RA, 4.50 Dec");
        EXPECT_EQ(u[11], "1.418945312 GHz");
    }
    auto totals = rows("SELECT units, cpu_hours FROM totals ORDER BY id");
    ASSERT_EQ(totals.size(), 3U);
    EXPECT_EQ(totals[2][0], "43");
    EXPECT_NEAR(std::stod(totals[2][1]), 107.5, 0.001);
    EXPECT_TRUE(rows("SELECT * FROM exits").empty());
    EXPECT_TRUE(off_messages().empty());

    qvhist_stats_t s = stats(a);
    EXPECT_EQ(s.units_24h, 3);
    EXPECT_EQ(s.units_30d, 3);
    EXPECT_NEAR(s.mean_unit, static_cast<double>(unit_span), 0.01);
    EXPECT_TRUE(s.totals_known);
    EXPECT_EQ(s.total_units, 43);
    EXPECT_EQ(stats(b).units_30d, 0); // the other client did nothing
}

// A copy of another computer's client is recorded by its own engine: its
// units, as its engine's events tell them here, leave no row in this one.
TEST_F(HistTest, ACopyOfAnotherComputersClientIsNotRecorded)
{
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    qv_client_list[b].computer = 1;
    whole_unit(b, 7);
    whole_unit(a, 8);
    auto units = rows("SELECT c.hostname FROM units u JOIN clients c ON c.id = u.client");
    ASSERT_EQ(units.size(), 1U);
    EXPECT_EQ(units[0][0], "alpha");
    EXPECT_EQ(rows("SELECT * FROM totals").size(), 1U);
}

// The wall clock set back by two hours while a unit runs: the unit still
// ends at or after its start, and its time worked is what passed.
TEST_F(HistTest, AUnitNeverEndsBeforeItBeganWhenTheClockIsSetBack)
{
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    feed(a, unit_start());
    feed(a, progress(0, 50, 5), 60);
    wall_us -= gint64{7200} * G_USEC_PER_SEC;
    feed(a, progress(50, 100, 5), 60);
    feed(a, unit_end(1, 1));
    auto units = rows("SELECT started, finished, wall FROM units");
    ASSERT_EQ(units.size(), 1U);
    EXPECT_GE(std::stoll(units[0][1]), std::stoll(units[0][0]));
    EXPECT_DOUBLE_EQ(std::stod(units[0][2]), 607.0);
}

// Progress lines are the bulk of a client's output: none of them writes.
TEST_F(HistTest, ProgressLinesWriteNothing)
{
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    feed(a, unit_start());
    feed(a, progress(0, 1, 1)); // the unit's data is written with its first progress
    std::string wal = path + "-wal";
    std::string before = read_file(wal);
    auto changes = rows("PRAGMA data_version");
    feed(a, progress(1, 99, 2000), 0.5);
    EXPECT_EQ(read_file(wal), before);
    EXPECT_EQ(rows("SELECT count(*) FROM units WHERE ended IS NULL")[0][0], "1");
}

// How a process's end ends its unit and what the exit row says.
TEST_F(HistTest, ProcessExitEndsTheUnitAndRecordsTheCause)
{
    struct exit_case {
        int status = 0;
        int user_stopped = 0;
        const char *cause = nullptr;
        const char *ended = nullptr;
        const char *last_line = "";
        int exec_errno = 0;
    } cases[] = {
        {SIGSEGV, 0, "killed by SIGSEGV", "crashed"}, // a wait status: killed by signal 11
        {3 << 8, 0, "exit 3", "crashed"},
        {SIGINT, 1, "killed by SIGINT", "stopped"},
        {0, 1, "exit 0", "stopped"},
        // The causes of the log's crash line: ssh's own failure, a command
        // that could not be run.
        {255 << 8, 0, "ssh failed: Connection refused", "crashed", "Connection refused"},
        {1 << 8, 0, "could not run: No such file or directory", "crashed", "", ENOENT},
    };
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    for (const auto &c : cases) {
        feed(a, unit_start());
        feed(a, progress(0, 40, 4));
        qv_client_list[a].user_stopped = c.user_stopped;
        (void)snprintf(qv_client_list[a].last_line, sizeof qv_client_list[a].last_line, "%s",
                       c.last_line);
        qv_client_list[a].facts.exec_errno = c.exec_errno;
        qvhist_process_exit(a, c.status);
        auto last = rows("SELECT ended, pct_end, finished IS NOT NULL FROM units"
                         " ORDER BY id DESC LIMIT 1");
        EXPECT_EQ(last[0][0], c.ended) << c.cause;
        EXPECT_EQ(last[0][1], "40.0") << c.cause;
        EXPECT_EQ(last[0][2], "1");
        auto exit = rows("SELECT cause FROM exits ORDER BY id DESC LIMIT 1");
        EXPECT_EQ(exit[0][0], c.cause);
    }
    qv_client_list[a].facts.exec_errno = 0;
    qv_client_list[a].last_line[0] = '\0';
    // An exit between units ends nothing but is still recorded.
    qvhist_process_exit(a, 1 << 8);
    const std::string n = std::to_string(std::size(cases));
    EXPECT_EQ(rows("SELECT count(*) FROM units")[0][0], n);
    EXPECT_EQ(rows("SELECT count(*) FROM exits")[0][0], std::to_string(std::size(cases) + 1));
}

// A resumed unit (the client restarted) opens a row with its data from its
// first data line; removing a client ends its unit as stopped.
TEST_F(HistTest, ResumedUnitAndRemovedClient)
{
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    feed(b, {"Found data file", "Scanning checkpoint file.",
             "Data Info:", "Sky coordinates: 1.000 RA, 2.00 Dec", "Source: Elsewhere"});
    feed(b, progress(40, 60, 2));
    auto row = rows("SELECT coords, source, pct_start FROM units");
    ASSERT_EQ(row.size(), 1U);
    EXPECT_EQ(row[0][0], "1.000 RA, 2.00 Dec");
    EXPECT_EQ(row[0][1], "Elsewhere");
    qv_client_del(b);
    EXPECT_EQ(rows("SELECT ended, pct_start, pct_end FROM units")[0],
              (std::vector<std::string>{"stopped", "50.0", "60.0"}));
}

TEST_F(HistTest, RestartOfTheProgramKeepsTheHistory)
{
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    whole_unit(a, 1);
    whole_unit(a, 2);
    feed(a, unit_start());
    feed(a, progress(0, 30, 3));
    qvhist_close(); // Exit: the clients were stopped with the program
    EXPECT_EQ(rows("SELECT ended FROM units ORDER BY id DESC LIMIT 1")[0][0], "stopped");

    // A run that ended without closing (killed) leaves a unit open: the next
    // start marks it unknown.
    ASSERT_TRUE(db_exec(path, "INSERT INTO units(client, started) VALUES(1, 5)"));
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    EXPECT_EQ(rows("SELECT ended FROM units ORDER BY id DESC LIMIT 1")[0][0], "unknown");
    qvhist_stats_t after = stats(a);
    EXPECT_EQ(after.units_24h, 2);
    EXPECT_EQ(after.total_units, 2);
    // Two units of 607 s, and 30% of one in 9 s (the progress lines came a
    // second apart) before it was stopped.
    EXPECT_NEAR(after.mean_unit, (2 * 607 + 9) / 2.3, 1e-6);
}

TEST_F(HistTest, RenamedOrReCommandedClientKeepsItsPast)
{
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    whole_unit(a, 1);
    qv_client_set_hostname(a, "alpha-renamed");
    EXPECT_EQ(stats(a).units_24h, 1);
    whole_unit(a, 2);
    qv_client_set_seticmd(a, "ssh -t alpha.example.org setistart /usr/local/seti");
    EXPECT_EQ(stats(a).units_24h, 2);
    whole_unit(a, 3);
    auto clients = rows("SELECT hostname, seticmd FROM clients");
    ASSERT_EQ(clients.size(), 1U);
    EXPECT_EQ(clients[0][0], "alpha-renamed");
    EXPECT_EQ(clients[0][1], "ssh -t alpha.example.org setistart /usr/local/seti");
    EXPECT_EQ(stats(a).units_24h, 3);
    // A new client with the old label and another command does not take the past.
    EXPECT_EQ(stats(b).units_30d, 0);
}

// ---- the database's version and its failures

TEST_F(HistTest, SchemaVersionIsCheckedAndAForeignFileLeftAlone)
{
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    EXPECT_EQ(rows("PRAGMA user_version")[0][0], "2");
    qvhist_close();
    ASSERT_TRUE(db_exec(path, "PRAGMA user_version = 7"));
    std::string bytes = read_file(path);
    EXPECT_EQ(qvhist_open(path.c_str()), QV_RC_NO_HISTORY);
    whole_unit(a, 1);
    EXPECT_EQ(read_file(path), bytes);
    auto said = off_messages();
    ASSERT_EQ(said.size(), 1U);
    EXPECT_NE(said[0].find("schema version 7"), std::string::npos) << said[0];

    // A database of something else (no version, tables of its own).
    std::string other = dir + "/other.db";
    ASSERT_TRUE(db_exec(other, "CREATE TABLE notes(x)"));
    EXPECT_EQ(qvhist_open(other.c_str()), QV_RC_NO_HISTORY);
    EXPECT_EQ(db_rows(other, "SELECT name FROM sqlite_schema")[0][0], "notes");
}

// Each lasting way the database can fail leaves the program running without
// history, says so once at level 4 with the reason and what to do, and the
// run-control file as it was. (A lock is waited out: test_hist_lock.cpp.)
TEST_F(HistTest, FailuresLeaveTheProgramRunningWithoutHistory)
{
    struct failure {
        const char *name;
        const char *reason; // found in the message
        const char *advice; // and this
        std::function<void(HistTest &)> before_open;
        std::function<void(HistTest &)> after_open; // during the run
    };
    struct rlimit saved {
    };
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    failure cases[] = {
        {"unwritable folder", "cannot create the folder", "make the file and its folder writable",
         [](HistTest &t) { write_file(t.dir + "/data", "a file where the folder should be"); },
         nullptr},
        {"corrupt file", "not a database", "move it aside",
         [](HistTest &t) {
             ASSERT_EQ(g_mkdir_with_parents((t.dir + "/data/quorvane").c_str(), 0700), 0);
             write_file(t.path, std::string(8192, 'x'));
         },
         nullptr},
        {"full disk", "disk I/O error", "check the disk", nullptr,
         [&saved](HistTest &t) {
             // No byte more may be written to any file, from here on.
             struct stat st {
             };
             ASSERT_EQ(stat((t.path + "-wal").c_str(), &st), 0);
             struct rlimit small = saved;
             small.rlim_cur = static_cast<rlim_t>(st.st_size);
             ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
         }},
    };
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(dir);
        ASSERT_EQ(g_mkdir_with_parents(dir.c_str(), 0700), 0);
        std::string rcfile = dir + "/.quorvanerc";
        const std::string rc_text = "[alpha]\nseticmd=ssh -t alpha setistart /usr/local/seti\n";
        write_file(rcfile, rc_text);
        qvrec_reset();
        if (c.before_open)
            c.before_open(*this);
        qvhist_open(path.c_str());
        if (c.after_open)
            c.after_open(*this);
        // The client goes on working and finishing units; the estimate still works.
        whole_unit(a, 1);
        feed(a, unit_start());
        feed(a, progress(0, 50, 5), 60);
        double left = 0;
        EXPECT_TRUE(qvhist_time_left(a, &left));
        EXPECT_NEAR(left, 306, 1); // 50% in 306 s (6 s of data lines first)
        whole_unit(a, 2);
        qvhist_process_exit(a, SIGKILL);
        qvhist_stats_t s;
        EXPECT_EQ(qvhist_client_stats(a, &s), QV_RC_NO_HISTORY);
        setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_FALSE(qvhist_active());
        auto said = off_messages();
        ASSERT_EQ(said.size(), 1U);
        EXPECT_NE(said[0].find(c.reason), std::string::npos) << said[0];
        EXPECT_NE(said[0].find(c.advice), std::string::npos) << said[0];
        EXPECT_NE(qvhist_off_reason()[0], '\0');
        EXPECT_EQ(read_file(rcfile), rc_text);
        qvhist_close();
    }
    (void)signal(SIGXFSZ, old_handler);
}

// ---- time left

TEST_F(HistTest, TimeLeftFromTheUnitsProgressAndThePast)
{
    auto left_of = [](int idx) {
        double s = -1;
        return qvhist_time_left(idx, &s) ? s : -1.0;
    };
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);

    // No past, unit just begun: nothing to go on.
    feed(a, unit_start());
    EXPECT_EQ(left_of(a), -1.0);
    char text[128];
    qvhist_progress_text(a, text, sizeof text);
    EXPECT_STREQ(text, "0% · time left not known yet");

    // Steady: 10% a minute from the unit's start.
    feed(a, progress(0, 40, 4), 60);
    // 40% in 246 s (the data lines took 6 s): 60% more at 6.15 s a percent.
    EXPECT_NEAR(left_of(a), 369, 1e-6);
    advance(30); // half-way to the next line: half a step less
    EXPECT_NEAR(left_of(a), 339, 1e-6);
    qvhist_progress_text(a, text, sizeof text);
    EXPECT_STREQ(text, "40% · about 6 min left");

    // At 100%: nothing left.
    feed(a, progress(40, 100, 6), 60);
    EXPECT_EQ(left_of(a), 0.0);
    feed(a, unit_end(1, 1));
    EXPECT_EQ(left_of(a), -1.0); // no unit in progress
    qvhist_progress_text(a, text, sizeof text);
    EXPECT_STREQ(text, "");

    // At 0% of the next unit: the past unit's pace (637 s a unit).
    feed(a, unit_start(), 0);
    EXPECT_NEAR(left_of(a), 637, 1e-6);

    // After a restart of the program, the past comes from the database.
    qvhist_close();
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    feed(a, unit_start(), 0);
    EXPECT_NEAR(left_of(a), 637, 1e-6);

    // After a restart of the client, resumed at 50% and now twice as slow:
    // leans on the past at first, on its own pace once it has covered 10%.
    qvhist_process_exit(a, SIGKILL);
    feed(a, {"Data Info:"});
    feed(a, progress(50, 50, 1));
    EXPECT_NEAR(left_of(a), 50 * 6.37, 1e-6);
    feed(a, progress(50, 60, 1), 120);
    EXPECT_NEAR(left_of(a), 40 * 12, 1e-6);
}

// Time suspended is no work time: the estimate stands still while the
// client is suspended, and the unit's time (and so the time per unit) leaves
// the suspension out. The suspension is the client record's alone here; the
// stop of real processes is the core's tests' concern.
TEST_F(HistTest, SuspendedTimeIsLeftOutOfTheUnitAndTheEstimate)
{
    auto left_of = [](int idx) {
        double s = -1;
        return qvhist_time_left(idx, &s) ? s : -1.0;
    };
    qv_client_t *c = qv_client_get(a);
    auto suspend = [c] {
        c->suspend.stopped = 1;
        c->suspend.since = mono_us;
    };
    auto resume = [c] {
        c->suspend.total += mono_us - c->suspend.since;
        c->suspend.stopped = 0;
    };
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    feed(a, unit_start());
    feed(a, progress(0, 40, 4), 60);
    EXPECT_NEAR(left_of(a), 369, 1e-6); // as without suspensions: 6.15 s a percent

    advance(30);
    suspend();
    advance(5 * 3600);
    EXPECT_NEAR(left_of(a), 339, 1e-6); // stands where the suspension found it
    resume();
    EXPECT_NEAR(left_of(a), 339, 1e-6);
    feed(a, progress(40, 50, 1), 30); // 60 s of work after the last line, as the others
    feed(a, progress(50, 100, 5), 60);
    feed(a, unit_end(1, 1));

    auto units = rows("SELECT wall FROM units");
    ASSERT_EQ(units.size(), 1U);
    EXPECT_DOUBLE_EQ(std::stod(units[0][0]), 607.0); // 6 + 600 + 1 s: no 5 hours in it
    EXPECT_NEAR(stats(a).mean_unit, 607.0, 0.01);
}

// ---- figures and export

TEST_F(HistTest, UnitsPerDayAndPeriods)
{
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    // Units finished 40, 20, 6 and 2 days ago, and three today (the clock
    // starts at noon UTC, TZ is UTC).
    ASSERT_TRUE(db_exec(path, "INSERT INTO clients(hostname, seticmd) VALUES"
                              "('alpha', 'ssh -t alpha setistart /usr/local/seti')"));
    const gint64 now = start_wall;
    for (gint64 back : {40, 20, 6, 2}) {
        gint64 t = now - back * 86400;
        ASSERT_TRUE(db_exec(path, "INSERT INTO units(client, started, finished, wall, pct_start,"
                                  " pct_end, ended) VALUES(1, " +
                                      std::to_string(t - 3600) + ", " + std::to_string(t) +
                                      ", 3600, 0, 100, 'done')"));
    }
    for (gint64 h : {1, 2, 11})
        ASSERT_TRUE(db_exec(path, "INSERT INTO units(client, started, finished, wall, pct_start,"
                                  " pct_end, ended) VALUES(1, " +
                                      std::to_string(now - h * 3600 - 1800) + ", " +
                                      std::to_string(now - h * 3600) + ", 1800, 0, 100, 'done')"));
    // A crashed unit counts for the pace, not as a unit done.
    ASSERT_TRUE(db_exec(path, "INSERT INTO units(client, started, finished, wall, pct_start,"
                              " pct_end, ended) VALUES(1, " +
                                  std::to_string(now - 100) + ", " + std::to_string(now - 50) +
                                  ", 900, 0, 50, 'crashed')"));
    qvhist_stats_t s = stats(a);
    EXPECT_EQ(s.units_24h, 3);
    EXPECT_EQ(s.units_7d, 5);
    EXPECT_EQ(s.units_30d, 6);
    EXPECT_EQ(s.last_finished, now - 3600);
    EXPECT_NEAR(s.units_per_day, 5.0 / 7, 1e-9);
    // Last 30 days: 3600 s * 3 + 1800 s * 3 + 900 s for 6.5 units.
    EXPECT_NEAR(s.mean_unit, (10800 + 5400 + 900) / 6.5, 1e-6);
    int expected[QVHIST_DAYS] = {};
    expected[QVHIST_DAYS - 1 - 20] = 1;
    expected[QVHIST_DAYS - 1 - 6] = 1;
    expected[QVHIST_DAYS - 1 - 2] = 1;
    expected[QVHIST_DAYS - 1] = 3;
    for (int k = 0; k < QVHIST_DAYS; k++)
        EXPECT_EQ(s.per_day[k], expected[k]) << "day " << k;
}

TEST_F(HistTest, CsvExportReadBack)
{
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    qv_client_set_hostname(b, "beta, \"the fast one\" \xff"); // a byte that is not UTF-8
    whole_unit(a, 7);
    feed(b, unit_start("=HYPERLINK(\"http://x\")"));
    feed(b, progress(0, 20, 2));
    qvhist_process_exit(b, SIGSEGV);
    std::string out = dir + "/export.csv";
    char *error = nullptr;
    ASSERT_EQ(qvhist_export_csv(out.c_str(), &error), QV_RC_OK);
    std::string csv = read_file(out);
    std::vector<std::string> lines;
    std::stringstream ss(csv);
    for (std::string l; std::getline(ss, l);)
        lines.push_back(l.substr(0, l.size() - 1)); // CRLF
    ASSERT_EQ(lines.size(), 13U) << csv;
    EXPECT_TRUE(g_utf8_validate(csv.c_str(), static_cast<gssize>(csv.size()), nullptr));
    EXPECT_EQ(lines[0], "Statistics");
    EXPECT_EQ(lines[2], "alpha,ssh -t alpha setistart /usr/local/seti,1,1.00,607,"
                        "2026-12-10 12:10:11,7,17.500");
    // 20% in 8 s before it crashed: 40 s a unit; no unit done, no totals line.
    EXPECT_EQ(lines[3],
              "\"beta, \"\"the fast one\"\" \uFFFD\",ssh -t beta setistart /usr/local/seti,"
              "0,0.00,40,,,");
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], "Work units");
    EXPECT_EQ(lines[7].substr(0, 63),
              "alpha,ssh -t alpha setistart /usr/local/seti,alpha@example.org,");
    EXPECT_NE(lines[7].find(",607,Arecibo Radio Observatory,"), std::string::npos) << lines[7];
    EXPECT_NE(lines[7].find(",done"), std::string::npos);
    // A text that a spreadsheet would run as a formula is kept as text.
    EXPECT_NE(lines[8].find(",\"'=HYPERLINK(\"\"http://x\"\")\","), std::string::npos) << lines[8];
    EXPECT_NE(lines[8].find(",crashed"), std::string::npos);
    // Every run of exits: beta's crash, once.
    EXPECT_EQ(lines[10], "Exits");
    EXPECT_EQ(lines[11], "host,command,cause,times,first,last");
    EXPECT_EQ(lines[12],
              "\"beta, \"\"the fast one\"\" \uFFFD\",ssh -t beta setistart /usr/local/seti,"
              "killed by SIGSEGV,1,2026-12-10 12:10:27,2026-12-10 12:10:27");

    EXPECT_EQ(qvhist_export_csv((dir + "/no/such/folder/x.csv").c_str(), &error), 1U);
    ASSERT_NE(error, nullptr);
    g_free(error);
}

} // namespace
