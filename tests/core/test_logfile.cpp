// The log file: each entry as one line (and read back the same), the run's
// marks, the rotation's bound, and the last run's final entries put first
// into the store at a new start.
#include <gtest/gtest.h>

#include "pump.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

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
        qvsaves_reset();
        (void)g_main_context_default(); // where the writer tells the main loop, as in the program
    }
    void TearDown() override
    {
        qvlogfile_close();
        pump();
        qvsaves_reset();
        qvlogfile_retry_ms = QVLOGFILE_RETRY_MS;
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

    // Runs what waits in the main loop's context (the writer's reports).
    static void pump()
    {
        while (g_main_context_iteration(nullptr, FALSE) != FALSE) {
        }
    }

    // How many entries of the store contain `part`.
    static int stored_with(const std::string &part)
    {
        int n = 0;
        for (int i = 0; i < qvlog_count(); i++)
            n += std::string(qvlog_at(i)->text).find(part) != std::string::npos ? 1 : 0;
        return n;
    }

    // Every line of a file: each must read back as an entry or a mark.
    static std::vector<std::string> unreadable_lines(const std::string &file)
    {
        std::vector<std::string> bad;
        const std::string text = read_file(file);
        size_t from = 0;
        while (from < text.size()) {
            size_t nl = text.find('\n', from);
            if (nl == std::string::npos)
                nl = text.size();
            const std::string line = text.substr(from, nl - from);
            qvlogfile_record r;
            if (qvlogfile_parse(line.c_str(), &r) != 1 ||
                (r.mark == 0 && line.find('\t', line.find('\t') + 1) == std::string::npos))
                bad.push_back(line);
            from = nl + 1;
        }
        return bad;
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

// The file size limit binds root too and cuts a write short, as a full disk
// would: set it `room` bytes past the file's end (SIGXFSZ ignored).
class FileLimit
{
  public:
    FileLimit(const std::string &file, off_t room) : old_handler(signal(SIGXFSZ, SIG_IGN))
    {
        struct stat st {
        };
        (void)stat(file.c_str(), &st);
        (void)getrlimit(RLIMIT_FSIZE, &saved);
        struct rlimit small = saved;
        small.rlim_cur = static_cast<rlim_t>(st.st_size + room);
        (void)setrlimit(RLIMIT_FSIZE, &small);
    }
    void lift()
    {
        (void)setrlimit(RLIMIT_FSIZE, &saved);
        (void)signal(SIGXFSZ, old_handler);
    }
    ~FileLimit()
    {
        lift();
    }
    FileLimit(const FileLimit &) = delete;
    FileLimit &operator=(const FileLimit &) = delete;
    FileLimit(FileLimit &&) = delete;
    FileLimit &operator=(FileLimit &&) = delete;

  private:
    void (*old_handler)(int);
    struct rlimit saved {
    };
};

// A file that cannot take a byte (/dev/full): said once in the log however
// many entries follow, shown as not written, and the end does not wait for it.
TEST_F(LogFile, FullDeviceIsSaidOnce)
{
    ASSERT_EQ(symlink("/dev/full", path().c_str()), 0);
    ASSERT_EQ(qvlogfile_open(dir.c_str()), QV_RC_OK);
    for (int i = 0; i < 10; i++)
        dbg(QV_LVL_INFO, "entry %d\n", i);
    qvlogfile_flush();
    ASSERT_TRUE(pump_until([] { return qvsaves_error(QVSAVES_LOG) != 0; }, 10));
    for (int i = 10; i < 20; i++)
        dbg(QV_LVL_INFO, "entry %d\n", i);
    qvlogfile_flush();
    pump();
    EXPECT_EQ(stored_with("cannot be written (disk full)"), 1);
    EXPECT_EQ(qvlogfile_failing(), ENOSPC);
    EXPECT_EQ(qvsaves_note(), "log file not written: disk full");
    qvlogfile_close();
}

// A short write and then failures: said once; what could not be written is
// kept and written once the file takes it again, the cut line completed, so
// that every line of the file reads back and every entry is there once, in
// order. That the file is written again is said once too.
TEST_F(LogFile, ShortWriteIsCompletedAndNothingIsLostOrGlued)
{
    qvlogfile_retry_ms = 10;
    ASSERT_EQ(qvlogfile_open(dir.c_str()), QV_RC_OK);
    dbg(QV_LVL_INFO, "before\n");
    qvlogfile_flush();
    FileLimit limit(path(), 150);
    for (int i = 0; i < 40; i++)
        dbg(QV_LVL_INFO, "entry %d, with some words to make the line longer\n", i);
    qvlogfile_flush();
    ASSERT_TRUE(pump_until([] { return qvsaves_error(QVSAVES_LOG) == EFBIG; }, 10));
    for (int i = 40; i < 80; i++)
        dbg(QV_LVL_INFO, "entry %d, with some words to make the line longer\n", i);
    limit.lift();
    ASSERT_TRUE(pump_until([] { return qvsaves_error(QVSAVES_LOG) == 0; }, 10));
    qvlogfile_close();

    EXPECT_EQ(stored_with("cannot be written"), 1);
    EXPECT_EQ(stored_with("is written again"), 1);
    EXPECT_EQ(stored_with("lost"), 0);
    EXPECT_EQ(unreadable_lines(path()), std::vector<std::string>{});
    std::vector<std::string> texts;
    for (const qvlogfile_record &r : entries(path()))
        if (r.text.rfind("entry ", 0) == 0)
            texts.push_back(r.text);
    ASSERT_EQ(texts.size(), 80U);
    for (int i = 0; i < 80; i++)
        EXPECT_EQ(texts[static_cast<size_t>(i)],
                  "entry " + std::to_string(i) + ", with some words to make the line longer");
}

// Beyond what the writer may keep, entries are dropped and counted: once
// the file is written again the log says how many, and those in the file
// and those lost add up to every entry of the run.
TEST_F(LogFile, EntriesBeyondTheBoundAreCountedAsLost)
{
    qvlogfile_retry_ms = 10;
    qvlogfile_rotate_bytes = 64L * 1024 * 1024;
    ASSERT_EQ(qvlogfile_open(dir.c_str()), QV_RC_OK);
    FileLimit limit(path(), 0);
    dbg(QV_LVL_INFO, "the first that fails\n");
    qvlogfile_flush();
    ASSERT_TRUE(pump_until([] { return qvsaves_error(QVSAVES_LOG) != 0; }, 10));
    for (int i = 0; i < QVLOGFILE_QUEUE_MAX + 500; i++)
        dbg(QV_LVL_INFO, "entry %d\n", i);
    limit.lift();
    ASSERT_TRUE(pump_until([] { return stored_with("The log file lost ") == 1; }, 10));
    qvlogfile_close();

    long lost = -1;
    for (int i = 0; i < qvlog_count(); i++)
        if (sscanf(qvlog_at(i)->text, "The log file lost %ld entries", &lost) == 1)
            break;
    EXPECT_GT(lost, 0);
    EXPECT_EQ(static_cast<long>(entries(path()).size()) + lost, qvlog_count());
    EXPECT_EQ(unreadable_lines(path()), std::vector<std::string>{});
}

// What was said before the log was kept anywhere (standard output only, as
// the run-control file's problems at start-up) is among the run's first
// entries in the file.
TEST_F(LogFile, StartUpProblemsReachTheFile)
{
    qvlog_attached = 0;
    setdbgflags = 31;
    qvutil_reset_mask();
    dbg(QV_LVL_WARN, "rc: line 3 is total smack.\n");
    qvlog_attached = 1;
    ASSERT_EQ(qvlogfile_open(dir.c_str()), QV_RC_OK);
    dbg(QV_LVL_INFO, "kept\n");
    qvlogfile_close();
    const std::vector<qvlogfile_record> e = entries(path());
    ASSERT_EQ(e.size(), 2U);
    EXPECT_EQ(e[0].text, "rc: line 3 is total smack.");
    EXPECT_EQ(e[0].level, QV_LVL_WARN);
    EXPECT_EQ(e[1].text, "kept");
}

// A file that ends inside a line (a run cut off mid-write) gets a line end
// before the next entry, so the two stay apart.
TEST_F(LogFile, CutLineOfAnEarlierRunIsClosedFirst)
{
    write_file(path(), "2026-12-16T14:02:37+00:00\twarn\t-\t\tcut in the mid");
    ASSERT_EQ(qvlogfile_open(dir.c_str()), QV_RC_OK);
    dbg(QV_LVL_INFO, "next\n");
    qvlogfile_close();
    EXPECT_EQ(unreadable_lines(path()), std::vector<std::string>{});
    const std::vector<qvlogfile_record> e = entries(path());
    ASSERT_EQ(e.size(), 2U);
    EXPECT_EQ(e[0].text, "cut in the mid");
    EXPECT_EQ(e[1].text, "next");
}

} // namespace
