// The log file: each entry as one line (and read back the same), the run's
// marks, the rotation's bound, and the last run's final entries put first
// into the store at a new start.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "file_text.h"
#include "recorder.h"

namespace
{

class LogFile : public ::testing::Test
{
  protected:
    std::string dir;

    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        char tmpl[] = "/tmp/qvlogfile-XXXXXX";
        dir = mkdtemp(tmpl);
        qvlog_clear();
        qv_client_reset_table();
        qvlogfile_rotate_bytes = QVLOGFILE_ROTATE_BYTES;
        qvlog_attached = 1;
    }
    void TearDown() override
    {
        qvlogfile_close();
        qvlog_attached = 0;
        qvlog_clear();
        qv_client_reset_table();
        qvlogfile_rotate_bytes = QVLOGFILE_ROTATE_BYTES;
        (void)system(("rm -rf '" + dir + "'").c_str());
    }

    std::string path() const
    {
        return qvlogfile_path(dir.c_str());
    }

    // The entry lines of a file (marks left out).
    static std::vector<qvlogfile_record> entries(const std::string &file)
    {
        std::vector<qvlogfile_record> out;
        const std::string text = read_file(file);
        size_t from = 0;
        while (from < text.size()) {
            size_t nl = text.find('\n', from);
            if (nl == std::string::npos)
                nl = text.size();
            qvlogfile_record r;
            if (qvlogfile_parse(text.substr(from, nl - from).c_str(), &r) && r.mark == 0)
                out.push_back(r);
            from = nl + 1;
        }
        return out;
    }
};

// A line holds what the pane shows of an entry, escaped so that a text with
// tabs and line ends stays one line, and reads back the same.
TEST_F(LogFile, LineReadsBackTheSame)
{
    const std::string line =
        qvlogfile_format(1797429757, QV_LVL_WARN, 3, "cruncher\tone", "two\nlines\\ and\ta tab\n");
    EXPECT_EQ(line, "2026-12-16T14:02:37+00:00\twarn\t3\tcruncher\\tone\ttwo\\nlines\\\\ and\\ta "
                    "tab\n");
    qvlogfile_record r;
    ASSERT_EQ(qvlogfile_parse(line.c_str(), &r), 1);
    EXPECT_EQ(r.mark, 0);
    EXPECT_EQ(r.time, 1797429757);
    EXPECT_EQ(r.level, QV_LVL_WARN);
    EXPECT_EQ(r.index, 3);
    EXPECT_EQ(r.host, "cruncher\tone");
    EXPECT_EQ(r.text, "two\nlines\\ and\ta tab");

    ASSERT_EQ(qvlogfile_parse(qvlogfile_format(5, QV_LVL_INFO, -1, nullptr, "x").c_str(), &r), 1);
    EXPECT_EQ(r.index, -1);
    EXPECT_EQ(r.host, "");
    EXPECT_EQ(qvlogfile_parse("not a line", &r), 0);
    EXPECT_EQ(qvlogfile_parse("2026-12-16T14:02:37+00:00\tnolevel\t-\t\tx", &r), 0);
}

// Every reported entry reaches the file with its client, between the run's
// marks; entries of the last run read back are not written again.
TEST_F(LogFile, EntriesOfTheRunAreAppended)
{
    int idx = -1;
    ASSERT_EQ(qv_client_new(&idx), QV_RC_OK);
    qv_client_set_hostname(idx, "alpha");
    ASSERT_EQ(qvlogfile_open(dir.c_str()), QV_RC_OK);
    dbg(QV_LVL_INFO, "first\n");
    dbgc(idx, QV_LVL_ERROR, "alpha broke\n");
    qvlog_add_earlier(1, QV_LVL_INFO, 0, "from before\n");
    qvlogfile_close();

    const std::vector<qvlogfile_record> e = entries(path());
    ASSERT_EQ(e.size(), 2U);
    EXPECT_EQ(e[0].text, "first");
    EXPECT_EQ(e[0].index, -1);
    EXPECT_EQ(e[1].text, "alpha broke");
    EXPECT_EQ(e[1].host, "alpha");
    EXPECT_EQ(e[1].index, 0);
    EXPECT_EQ(e[1].level, QV_LVL_ERROR);
    const std::string text = read_file(path());
    EXPECT_EQ(text.rfind("#start\t", 0), 0U) << text;
    EXPECT_NE(text.find("\n#end\t"), std::string::npos) << text;
    struct stat st {
    };
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
}

// Past its size the file is rotated; at most QVLOGFILE_KEEP old files stay,
// so the whole never passes (KEEP + 1) times the size, and the newest
// entries are always in the file being written.
TEST_F(LogFile, RotationKeepsTheBound)
{
    qvlogfile_rotate_bytes = 4096;
    ASSERT_EQ(qvlogfile_open(dir.c_str()), QV_RC_OK);
    for (int i = 0; i < 2000; i++)
        dbg(QV_LVL_INFO, "entry number %d with some words to fill the line\n", i);
    qvlogfile_close();
    long total = 0;
    for (int i = 0; i <= QVLOGFILE_KEEP + 1; i++) {
        const std::string f = i == 0 ? path() : path() + "." + std::to_string(i);
        struct stat st {
        };
        if (stat(f.c_str(), &st) != 0) {
            EXPECT_EQ(i, QVLOGFILE_KEEP + 1) << f << " is missing";
            continue;
        }
        EXPECT_LE(st.st_size, 4096) << f;
        total += st.st_size;
    }
    EXPECT_LE(total, 4096L * (QVLOGFILE_KEEP + 1));
    const std::vector<qvlogfile_record> last = entries(path());
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back().text, "entry number 1999 with some words to fill the line");
}

// A new start puts the last run's final entries first, marked earlier,
// between a heading and the line where this run begins; an entry goes to the
// client of this run with its host label. An older run's entries are not
// the last run's.
TEST_F(LogFile, LastRunShowsFirstMarked)
{
    ASSERT_EQ(qvlogfile_open(dir.c_str()), QV_RC_OK);
    dbg(QV_LVL_INFO, "older run\n");
    qvlogfile_close();
    int idx = -1;
    ASSERT_EQ(qv_client_new(&idx), QV_RC_OK);
    qv_client_set_hostname(idx, "beta");
    ASSERT_EQ(qvlogfile_open(dir.c_str()), QV_RC_OK);
    for (int i = 0; i < QVLOGFILE_LAST_RUN + 5; i++)
        dbgc(idx, QV_LVL_WARN, "last run %d\n", i);
    qvlogfile_close();
    const unsigned beta = qv_client_list[idx].serial;
    qvlog_clear();

    const int n = qvlogfile_load_previous(dir.c_str(), QVLOGFILE_LAST_RUN);
    EXPECT_EQ(n, QVLOGFILE_LAST_RUN);
    ASSERT_EQ(qvlog_count(), QVLOGFILE_LAST_RUN + 2);
    EXPECT_STREQ(qvlog_at(0)->text, "The last run's final entries, from the log file:\n");
    EXPECT_STREQ(qvlog_at(1)->text, "last run 5\n");
    EXPECT_EQ(qvlog_at(1)->level, QV_LVL_WARN);
    EXPECT_EQ(qvlog_at(1)->serial, beta);
    EXPECT_STREQ(qvlog_at(QVLOGFILE_LAST_RUN)->text, "last run 204\n");
    EXPECT_STREQ(qvlog_at(QVLOGFILE_LAST_RUN + 1)->text, "This run begins here.\n");
    for (int i = 0; i < qvlog_count(); i++)
        EXPECT_EQ(qvlog_at(i)->earlier, 1);
    // The filters work on them as on any entry.
    EXPECT_TRUE(qvlog_shows(qvlog_at(1), QVLOG_LEVELS_WARNINGS, beta));
    EXPECT_FALSE(qvlog_shows(qvlog_at(1), QVLOG_LEVELS_ERRORS, 0));
}

// No file yet: nothing is added.
TEST_F(LogFile, NoFileNothingShown)
{
    EXPECT_EQ(qvlogfile_load_previous(dir.c_str(), QVLOGFILE_LAST_RUN), 0);
    EXPECT_EQ(qvlog_count(), 0);
}

// A folder that cannot be made: said once, and the run goes on without it.
TEST_F(LogFile, UnwritableFolderIsSaid)
{
    qvrec_reset();
    const std::string blocked = dir + "/file";
    ASSERT_TRUE(g_file_set_contents(blocked.c_str(), "x", 1, nullptr));
    EXPECT_EQ(qvlogfile_open((blocked + "/sub").c_str()), QV_RC_LOG_FILE);
    EXPECT_EQ(qvlogfile_active(), 0);
    const std::vector<std::string> log = qvrec_log();
    ASSERT_EQ(log.size(), 1U);
    EXPECT_NE(log[0].find("The log is not kept in a file this time"), std::string::npos);
}

} // namespace
