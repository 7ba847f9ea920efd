// `quorvane --history` against prepared databases: the aligned text, --csv
// line for line as the export writes its units, --json, --since and --client, the
// exit statuses, a file of the release before read as it is, never changed,
// and read while another connection writes into it.
#include <gtest/gtest.h>

#include <sstream>

#include "../history/hist_fixture.h"
#include "desktop/desktop.h"
#include "file_text.h"

using namespace hist_test;

namespace
{

struct result {
    int status = -1;
    std::string out, err;
};

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);)
        out.push_back(l);
    return out;
}

class HistoryCli : public ::testing::Test
{
  protected:
    std::string dir, path;

    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        dir = make_temp_dir();
        path = dir + "/history.db";
        // The release before's file: two clients, 7 units (two of them left
        // open by a run that was killed), 3 exits, 2 totals lines.
        ASSERT_TRUE(
            db_exec(path, read_file(std::string(QV_SOURCE_DIR) + "/tests/data/history-v1.sql")));
    }

    void TearDown() override
    {
        remove_tree(dir);
    }

    result run(const std::vector<const char *> &args, const std::string &db = "")
    {
        std::vector<std::string> words = {"quorvane", "--history"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        argv.reserve(words.size());
        for (auto &w : words)
            argv.push_back(w.data());
        FILE *out = tmpfile();
        FILE *err = tmpfile();
        result r;
        r.status = qvcli_history_main(static_cast<int>(argv.size()), argv.data(), out, err,
                                      (db.empty() ? path : db).c_str());
        r.out = read_stream(out);
        r.err = read_stream(err);
        return r;
    }
};

TEST_F(HistoryCli, AlignedTextOfEveryUnit)
{
    const std::string before = read_file(path);
    result r = run({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 8U) << r.out;
    EXPECT_EQ(lines[0],
              "HOST   STARTED           FINISHED                TIME  ENDED        ACCOUNT");
    EXPECT_EQ(lines[1], "alpha  2026-12-10 12:00  2026-12-10 12:10      10 min  done         "
                        "alpha@example.org");
    EXPECT_EQ(lines[3], "beta   2026-12-10 12:20  2026-12-10 12:23       3 min  crashed      "
                        "beta@example.org");
    // A unit without an end (here: its run was killed; or one in progress).
    EXPECT_EQ(lines[7],
              "alpha  2026-12-10 12:27  \u2014                          \u2014  in progress  "
              "alpha@example.org");
    EXPECT_EQ(read_file(path), before); // read, never changed
}

// --csv: the export's table of units, heading and lines, byte for byte.
TEST_F(HistoryCli, CsvIsTheExportsTableOfUnits)
{
    result r = run({"--csv"});
    ASSERT_EQ(r.status, 0) << r.err;

    // The export of the same file (a copy: the history brings it up to date).
    const std::string copy = dir + "/copy.db";
    write_file(copy, read_file(path));
    qv_client_reset_table();
    ASSERT_EQ(qvhist_open(copy.c_str()), QV_RC_OK);
    const std::string csv = dir + "/export.csv";
    char *error = nullptr;
    ASSERT_EQ(qvhist_export_csv(csv.c_str(), &error), QV_RC_OK);
    qvhist_close();
    std::string exported = read_file(csv);
    const size_t from = exported.find("\r\nWork units\r\n") + strlen("\r\nWork units\r\n");
    const size_t to = exported.find("\r\n\r\nExits\r\n") + 2;
    // The units the history ended on opening the copy: still open in the file.
    std::string expected = exported.substr(from, to - from);
    for (size_t at = 0; (at = expected.find(",unknown\r\n", at)) != std::string::npos;)
        expected.replace(at, strlen(",unknown\r\n"), ",\r\n");
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(lines_of(r.out).size(), 8U);
}

// --json: one object per unit with what the text shows, times with their
// offset, what is not known null, every string valid and escaped.
TEST_F(HistoryCli, JsonObjectPerUnit)
{
    result r = run({"--json", "--client", "beta", "--since", "2026-12-10 12:25"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[\n"
                     "  {\"host\": \"beta\", \"started\": \"2026-12-10T12:25:21+00:00\", "
                     "\"finished\": \"2026-12-10T12:26:01+00:00\", \"time\": 40, \"ended\": "
                     "\"crashed\", \"account\": \"beta@example.org\"},\n"
                     "  {\"host\": \"beta\", \"started\": \"2026-12-10T12:26:31+00:00\", "
                     "\"finished\": null, \"time\": null, \"ended\": null, \"account\": "
                     "\"beta@example.org\"}\n"
                     "]\n");
    EXPECT_EQ(run({"--json", "--since", "2026-12-11"}).out, "[]\n");

    // A label with a quote, a backslash, a control character and a byte
    // that is not UTF-8.
    ASSERT_TRUE(db_exec(path, "INSERT INTO clients VALUES(3, CAST(X'71225C01FF' AS TEXT), 'odd');"
                              " INSERT INTO units(client, account, started, ended)"
                              " VALUES(3, 'tab\there', 1796906000, 'done');"));
    r = run({"--json", "--client", "odd"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("{\"host\": \"q\\\"\\\\\\u0001\xef\xbf\xbd\", "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"account\": \"tab\\there\"}"), std::string::npos) << r.out;
}

TEST_F(HistoryCli, SinceAndClientChooseTheUnits)
{
    struct choice {
        std::vector<const char *> args;
        size_t units;           // lines after the heading
        const char *first_host; // of the first unit shown
    } choices[] = {
        {{"--client", "beta"}, 4, "beta"},
        {{"--client=ssh -t alpha setistart /usr/local/seti"}, 3, "alpha"},
        {{"--since", "2026-12-10 12:20"}, 5, "beta"},
        {{"--since=2026-12-10T12:27:00", "--client", "alpha"}, 1, "alpha"},
        {{"--since", "2026-12-11"}, 0, nullptr},
        {{"--since", "2026-12-10"}, 7, "alpha"},
    };
    for (const auto &c : choices) {
        SCOPED_TRACE(c.args[0] + std::string(c.args.size() > 1 ? c.args[1] : ""));
        result r = run(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        auto lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), c.units + 1) << r.out;
        if (c.first_host != nullptr) {
            EXPECT_EQ(lines[1].substr(0, lines[1].find(' ')), c.first_host);
        }
    }
}

TEST_F(HistoryCli, ExitStatuses)
{
    ASSERT_TRUE(db_exec(dir + "/newer.db", "CREATE TABLE x(y); PRAGMA user_version = 9;"));
    struct status_case {
        std::vector<const char *> args;
        std::string db;
        int status;
        const char *said;
    } cases[] = {
        {{"--client", "nobody"}, "", 2, "no client 'nobody' in the history"},
        {{"--since", "last week"}, "", 2, "--since needs a date"},
        {{"--since", "2026-02-30"}, "", 2, "--since needs a date"},
        {{"--since"}, "", 2, "--since needs a date"},
        {{"--client"}, "", 2, "--client needs WHICH"},
        {{"--status"}, "", 2, "unexpected argument '--status'"},
        {{"--json", "--csv"}, "", 2, "--csv and --json: one of them at a time"},
        {{}, "/no/such/folder/history.db", 1, "no work-unit history at /no/such/folder"},
        {{}, "NEWER", 1, "has schema version 9; this quorvane reads versions 1 to 2"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.said);
        result r = run(c.args, c.db == "NEWER" ? dir + "/newer.db" : c.db);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
}

// With a running instance writing into the file: what it has committed is
// shown, without waiting for what it is writing.
TEST_F(HistoryCli, ReadsWhileAnotherConnectionWrites)
{
    sqlite3 *writer = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(writer,
                     "PRAGMA journal_mode=WAL; BEGIN IMMEDIATE;"
                     " INSERT INTO units(client, started, ended) VALUES(1, 1796999999, 'done')",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    result r = run({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).size(), 8U);
    ASSERT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    r = run({});
    EXPECT_EQ(lines_of(r.out).size(), 9U);
    sqlite3_close(writer);
}

} // namespace
