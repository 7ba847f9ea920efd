// The history's file across releases and at scale: a file made by the
// release before (tests/data/history-v1.sql) brought to today's schema with
// everything in it kept, and the statements of the start path and of the
// windows' refreshes, each checked with EXPLAIN QUERY PLAN never to read a
// whole table.
#include <gtest/gtest.h>

#include <set>

#include "file_text.h"
#include "hist_case.h"
#include "history/db.h"

using namespace hist_test;

namespace
{

const std::string v1_dump = std::string(QV_SOURCE_DIR) + "/tests/data/history-v1.sql";

// Makes the database at path from an SQL text.
void make_db(const std::string &path, const std::string &sql)
{
    gchar *dir = g_path_get_dirname(path.c_str());
    const int made = g_mkdir_with_parents(dir, 0700);
    g_free(dir);
    ASSERT_EQ(made, 0);
    ASSERT_TRUE(db_exec(path, sql));
}

TEST_F(HistTest, FileOfTheReleaseBeforeIsBroughtUpToDate)
{
    const std::string dump = read_file(v1_dump);
    ASSERT_FALSE(dump.empty());
    make_db(path, dump);
    const auto units_before = rows("SELECT * FROM units ORDER BY id");
    ASSERT_EQ(rows("PRAGMA user_version")[0][0], "1");

    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    EXPECT_EQ(rows("PRAGMA user_version")[0][0], "2");
    EXPECT_TRUE(off_messages().empty());
    // Every row kept; the units the killed run left open now end unknown.
    auto units = rows("SELECT * FROM units ORDER BY id");
    ASSERT_EQ(units.size(), units_before.size());
    for (size_t i = 0; i < units.size(); i++) {
        auto expected = units_before[i];
        if (expected.back() == "NULL")
            expected.back() = "unknown";
        EXPECT_EQ(units[i], expected) << "unit " << i;
    }
    // Each old exit row stands for one exit.
    EXPECT_EQ(rows("SELECT count(*), sum(count), count(last_at) FROM exits")[0],
              (std::vector<std::string>{"3", "3", "0"}));
    EXPECT_EQ(rows("SELECT count(*) FROM totals")[0][0], "2");
    EXPECT_EQ(rows("PRAGMA integrity_check")[0][0], "ok");

    // The figures read the old rows (alpha: two units done, its totals).
    qvhist_stats_t s = stats(a);
    EXPECT_EQ(s.units_24h, 2);
    EXPECT_EQ(s.total_units, 42);
    // Recording goes on where the old file left off: beta's next exit with
    // the same cause as its last joins that row's run.
    (void)snprintf(qv_client_list[b].last_line, sizeof qv_client_list[b].last_line, "%s", "");
    qvhist_process_exit(b, 255 << 8);
    EXPECT_EQ(rows("SELECT count, last_at IS NOT NULL FROM exits ORDER BY id DESC LIMIT 1")[0],
              (std::vector<std::string>{"2", "1"}));
    whole_unit(a, 43);
    EXPECT_EQ(stats(a).units_24h, 3);
    // Opened again, nothing more happens to it.
    qvhist_close();
    const auto once = rows("SELECT * FROM units ORDER BY id");
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    EXPECT_EQ(rows("SELECT * FROM units ORDER BY id"), once);
}

// A window attached to an engine only reads the engine's file: opened in
// the middle of a unit it leaves the unit open (it is the engine's, not one
// a killed run left), and a file of the release before it leaves at its
// version for the engine to bring up to date, while its old rows are read.
TEST_F(HistTest, AReaderChangesNothingInTheKeepersFile)
{
    make_db(path, read_file(v1_dump));
    const auto before = rows("SELECT * FROM units ORDER BY id");
    ASSERT_NE(rows("SELECT count(*) FROM units WHERE ended IS NULL")[0][0], "0");
    qvhist_follow_elsewhere(1);
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    EXPECT_EQ(rows("PRAGMA user_version")[0][0], "1");
    EXPECT_EQ(rows("SELECT * FROM units ORDER BY id"), before);
    EXPECT_EQ(stats(a).units_24h, 2);
    // Nothing the core tells it is recorded either.
    whole_unit(a, 43);
    EXPECT_EQ(rows("SELECT * FROM units ORDER BY id"), before);
    qvhist_close();
    EXPECT_EQ(rows("SELECT * FROM units ORDER BY id"), before);
    qvhist_follow_elsewhere(0);
    // Its keeper, opening it, brings it up to date as usual.
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    EXPECT_EQ(rows("PRAGMA user_version")[0][0], "2");
}

// Every statement run while the history opens an existing file, records a
// client's units, exits and totals, and while the windows read the figures,
// the time left and the retention's batches: none reads a whole table.
TEST_F(HistTest, NoStatementOnTheStartOrRefreshPathScansATable)
{
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    whole_unit(a, 1);
    qvhist_close();
    const std::string settings = dir + "/settings.ini";
    write_file(settings, "[history]\nkeep-days=30\n");
    qvsettings_use_file(settings.c_str());

    static std::set<std::string> seen;
    seen.clear();
    auto trace = [](unsigned, void *, void *p, void *) -> int {
        seen.insert(sqlite3_sql(static_cast<sqlite3_stmt *>(p)));
        return 0;
    };
    // The connection is made inside qvhist_open: traced from there on, and
    // what the open ran is run once more on it.
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    sqlite3_trace_v2(qvhist_internal::hdb->raw(), SQLITE_TRACE_STMT, trace, nullptr);
    std::string why;
    ASSERT_TRUE(qvhist_internal::setup_schema(qvhist_internal::hdb, &why)) << why;
    whole_unit(a, 2);
    feed(b, unit_start());
    feed(b, progress(0, 20, 2));
    qvhist_process_exit(b, SIGSEGV);
    qvhist_process_exit(b, SIGSEGV);
    qv_client_set_hostname(b, "beta-renamed");
    feed(b, unit_start());
    feed(b, progress(0, 20, 2));
    for (int idx : {a, b}) {
        (void)stats(idx);
        double left = 0;
        (void)qvhist_time_left(idx, &left);
    }
    while (qvhist_prune_step() != 0) {
    }
    qvhist_close();
    qvsettings_use_file(nullptr);

    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    int checked = 0;
    for (const std::string &sql : seen) {
        if (sql.rfind("SELECT", 0) != 0 && sql.rfind("UPDATE", 0) != 0 &&
            sql.rfind("DELETE", 0) != 0 && sql.rfind("INSERT", 0) != 0)
            continue; // PRAGMA, BEGIN, COMMIT
        sqlite3_stmt *plan = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &plan, nullptr),
                  SQLITE_OK)
            << sql;
        std::string steps;
        bool scans = false;
        while (sqlite3_step(plan) == SQLITE_ROW) {
            std::string step = reinterpret_cast<const char *>(sqlite3_column_text(plan, 3));
            // "SCAN t" reads all of t, "SCAN t USING ... INDEX" all of an
            // index: either grows with the years.
            scans = scans || (step.rfind("SCAN ", 0) == 0 && step != "SCAN CONSTANT ROW");
            steps += step + "; ";
        }
        sqlite3_finalize(plan);
        EXPECT_FALSE(scans) << sql << "\n  " << steps;
        checked++;
    }
    sqlite3_close(db);
    EXPECT_GE(checked, 15) << "the statements were not traced";
}

} // namespace
