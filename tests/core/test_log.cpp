// The log's entry store: its bound and order, the filters by level and
// client, the saved form, and the client that a message names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_text.h"
#include "output_fixture.h"
#include "recorder.h"

namespace
{

time_t fake_now = 0;
time_t fake_clock(time_t *out)
{
    if (out != nullptr)
        *out = fake_now;
    return fake_now;
}

class LogStore : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        qvlog_clear();
        qvlog_clock = fake_clock;
        fake_now = 1797429757; // 2026-12-16 14:02:37 UTC
    }
    void TearDown() override
    {
        qvlog_clear();
        qvlog_clock = time;
    }

    // The texts of the entries a filter shows, oldest first.
    static std::vector<std::string> shown(int levels, unsigned serial)
    {
        std::vector<std::string> out;
        for (int i = 0; i < qvlog_count(); i++)
            if (qvlog_shows(qvlog_at(i), levels, serial))
                out.push_back(qvlog_at(i)->text);
        return out;
    }
};

// The newest 50,000 are kept, oldest first, each with its own time and
// number; the numbering goes on across the drops.
TEST_F(LogStore, KeepsTheNewestEntriesInOrder)
{
    const int total = QVLOG_MAX + 7;
    for (int i = 0; i < total; i++) {
        fake_now = 1000 + i;
        const qvlog_entry_t *e =
            qvlog_add(QV_LVL_INFO, static_cast<unsigned>(i % 3), std::to_string(i).c_str());
        ASSERT_EQ(e->seq, static_cast<guint64>(i + 1));
    }
    ASSERT_EQ(qvlog_count(), QVLOG_MAX);
    EXPECT_EQ(qvlog_first_seq(), 8U);
    for (int i : {0, 1, QVLOG_MAX / 2, QVLOG_MAX - 1}) {
        const qvlog_entry_t *e = qvlog_at(i);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->text, std::to_string(i + 7)) << i;
        EXPECT_EQ(e->seq, static_cast<guint64>(i + 8)) << i;
        EXPECT_EQ(e->time, 1000 + i + 7) << i;
        EXPECT_EQ(e->serial, static_cast<unsigned>((i + 7) % 3)) << i;
    }
    EXPECT_EQ(qvlog_at(QVLOG_MAX), nullptr);
    EXPECT_EQ(qvlog_at(-1), nullptr);

    qvlog_clear();
    EXPECT_EQ(qvlog_count(), 0);
    EXPECT_EQ(qvlog_first_seq(), static_cast<guint64>(total + 1));
    EXPECT_EQ(qvlog_add(QV_LVL_INFO, 0, nullptr)->text, std::string());
}

// Each level filter against every level, with and without one client.
TEST_F(LogStore, FiltersByLevelAndClient)
{
    struct {
        int level;
        unsigned serial;
        const char *text;
    } entries[] = {{QV_LVL_CUTE, 0, "cute"},
                   {QV_LVL_INFO, 1, "info1"},
                   {QV_LVL_WARN, 2, "warn2"},
                   {QV_LVL_ERROR, 1, "error1"},
                   {QV_LVL_FATAL, 0, "fatal"},
                   {QV_LVL_DIAG, 1, "diag1"},
                   {QV_LVL_ERROR, 2, "error2"},
                   {0, 0, "zero"},
                   {QV_LVL_WARN | QV_LVL_DIAG, 1, "mixed1"}};
    for (const auto &e : entries)
        qvlog_add(e.level, e.serial, e.text);

    using V = std::vector<std::string>;
    const struct {
        int levels;
        unsigned serial;
        V expected;
    } cases[] = {
        {QVLOG_LEVELS_ALL,
         0,
         {"cute", "info1", "warn2", "error1", "fatal", "diag1", "error2", "zero", "mixed1"}},
        {QVLOG_LEVELS_WARNINGS, 0, {"warn2", "error1", "fatal", "error2"}},
        {QVLOG_LEVELS_ERRORS, 0, {"error1", "fatal", "error2"}},
        {QVLOG_LEVELS_ALL, 1, {"info1", "error1", "diag1", "mixed1"}},
        {QVLOG_LEVELS_WARNINGS, 2, {"warn2", "error2"}},
        {QVLOG_LEVELS_ERRORS, 1, {"error1"}},
        {QVLOG_LEVELS_ERRORS, 7, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(shown(c.levels, c.serial), c.expected) << c.levels << " " << c.serial;
    // Filtering changes nothing that is kept.
    EXPECT_EQ(qvlog_count(), 9);
}

TEST_F(LogStore, TimesAndSavedLines)
{
    EXPECT_EQ(qv_text_time_of_day(fake_now), "14:02:37");

    const struct {
        int level;
        const char *text;
        const char *line;
    } cases[] = {
        {QV_LVL_ERROR, "boom\n", "2026-12-16 14:02:37 error  boom\n"},
        {QV_LVL_DIAG, "no line end", "2026-12-16 14:02:37 -diag- no line end\n"},
        {QV_LVL_INFO, "two\nlines\n", "2026-12-16 14:02:37 info   two\nlines\n"},
        {3, "", "2026-12-16 14:02:37 UNKNOWN \n"},
    };
    for (const auto &c : cases) {
        char *line = qvlog_format_entry(qvlog_add(c.level, 0, c.text));
        EXPECT_STREQ(line, c.line);
        g_free(line);
    }
}

// Save writes what the filter shows, replacing an older file whole; a save
// that cannot be written is reported and leaves nothing behind.
TEST_F(LogStore, SaveWritesTheShownEntriesOrReportsWhy)
{
    char tmpl[] = "/tmp/qvlog-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string path = dir + "/saved.log";
    {
        std::ofstream old(path);
        old << "an older and much longer file that must not show through\n";
    }
    qvlog_add(QV_LVL_INFO, 1, "started\n");
    qvlog_add(QV_LVL_ERROR, 1, "crashed\n");
    fake_now += 61;
    qvlog_add(QV_LVL_ERROR, 2, "other crashed\n");

    EXPECT_EQ(qvlog_save(path.c_str(), QVLOG_LEVELS_ERRORS, 0, nullptr), QV_RC_OK);
    EXPECT_EQ(read_file(path), "2026-12-16 14:02:37 error  crashed\n"
                               "2026-12-16 14:03:38 error  other crashed\n");
    EXPECT_EQ(qvlog_save(path.c_str(), QVLOG_LEVELS_ALL, 1, nullptr), QV_RC_OK);
    EXPECT_EQ(read_file(path), "2026-12-16 14:02:37 info   started\n"
                               "2026-12-16 14:02:37 error  crashed\n");

    qvlog_attached = 1;
    qvutil_reset_mask();
    qvrec_reset();
    const std::string bad = dir + "/missing/saved.log";
    GError *err = nullptr;
    EXPECT_EQ(qvlog_save(bad.c_str(), QVLOG_LEVELS_ALL, 0, &err), QV_RC_LOG_SAVE);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err->message), "");
    g_error_free(err);
    ASSERT_EQ(qvrec_log().size(), 1U);
    EXPECT_EQ(qvrec_log()[0].rfind("Couldn't save the log to " + bad + ": ", 0), 0U);
    qvlog_attached = 0;

    // The directory holds the saved file alone: no temporary left over.
    GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
    int files = 0;
    while (g_dir_read_name(d) != nullptr)
        files++;
    g_dir_close(d);
    EXPECT_EQ(files, 1);
    (void)remove(path.c_str());
    rmdir(dir.c_str());
}

// dbgc names the client by its serial, which follows it across a removal;
// dbg and a bad index name none.
TEST(Dbgc, MessagesNameTheirClient)
{
    qv_client_reset_table();
    int a = -1;
    int b = -1;
    ASSERT_EQ(qv_client_new(&a), QV_RC_OK);
    ASSERT_EQ(qv_client_new(&b), QV_RC_OK);
    const unsigned sa = qv_client_get(a)->serial;
    const unsigned sb = qv_client_get(b)->serial;
    ASSERT_NE(sa, sb);
    qvlog_attached = 1;
    setdbgflags = 31;
    qvutil_reset_mask();
    qvrec_reset();

    dbgc(a, QV_LVL_INFO, "about %s\n", "a");
    dbgc(b, QV_LVL_ERROR, "about b\n");
    dbg(QV_LVL_INFO, "about none\n");
    dbgc(5, QV_LVL_WARN, "bad index\n");
    dbgc(-1, QV_LVL_WARN, "no index\n");
    dbgc(a, QV_LVL_DIAG, "dropped by the mask\n");
    ASSERT_EQ(qv_client_del(a), QV_RC_OK);
    dbgc(0, QV_LVL_INFO, "b moved down\n");

    EXPECT_EQ(qvrec_log(),
              (std::vector<std::string>{"about a\n", "about b\n", "about none\n", "bad index\n",
                                        "no index\n", "b moved down\n"}));
    EXPECT_EQ(qvrec_log_serials(), (std::vector<unsigned>{sa, sb, 0, 0, 0, sb}));

    // Before the window exists the message goes to standard output as ever.
    qvlog_attached = 0;
    qvrec_reset();
    ::testing::internal::CaptureStdout();
    dbgc(0, QV_LVL_WARN, "early\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "DBG(warn): early\n");
    EXPECT_TRUE(qvrec_events.empty());
    qv_client_reset_table();
    qvutil_reset_mask();
}

// Every message the parser makes about a client's output names that client:
// the echo of -g, what the client reports about its own trouble, and the totals.
class ClientMessages : public OutputTest
{
  protected:
    ClientMessages() : OutputTest(31 | QV_LVL_DIAG) {}
};

TEST_F(ClientMessages, NameTheClientWhoseOutputTheyConcern)
{
    const char *const lines[] = {
        "Logged in as Joe (joe@example.org)",
        "Unexpected end of data from server",
        "Server is down; will retry in an hour.",
        "Another instance of SETI@home is running in this directory",
        "Done with work unit.",
        "Number of work units processed: 43",
        "Total CPU time: 431.257 hours",
    };
    for (const char *line : lines) {
        char buf[QV_LINE_MAX + 1];
        g_strlcpy(buf, line, sizeof buf);
        parse_line(buf, idx);
    }

    const std::vector<std::string> texts = qvrec_log();
    const std::vector<unsigned> serials = qvrec_log_serials();
    ASSERT_EQ(texts.size(), serials.size());
    const unsigned mine = qv_client_list[idx].serial;
    for (size_t i = 0; i < texts.size(); i++)
        EXPECT_EQ(serials[i], mine) << texts[i];
    // Each family was there to be checked.
    std::string all;
    for (const auto &t : texts)
        all += t;
    for (const char *family : {"got(1): ", "SETI@home client reports: Server is down",
                               "The client may not have exited properly", "total units: 43",
                               "Total units processed in this quorvane session"})
        EXPECT_NE(all.find(family), std::string::npos) << family;
}

// Start and stop messages name the client they concern: a start or stop
// that was not needed, a client without a command.
TEST_F(ClientMessages, StartAndStopMessagesNameTheirClient)
{
    const unsigned mine = qv_client_list[idx].serial;
    qv_client_list[idx].state = QV_STATE_WORKING;
    qvproc_user_start(idx);
    qv_client_list[idx].state = QV_STATE_STOPPED;
    qvproc_user_stop(idx);
    qvproc_start_sequence(idx, QVPROC_RESTART_CHECK); // no command
    const std::vector<std::string> texts = qvrec_log();
    ASSERT_GE(texts.size(), 3U);
    EXPECT_EQ(texts[0], "Client 1 ((none)) is already started.\n");
    EXPECT_EQ(texts[1], "Client 1 ((none)) is already stopped.\n");
    for (size_t i = 0; i < texts.size(); i++)
        EXPECT_EQ(qvrec_log_serials()[i], mine) << texts[i];
}

} // namespace

namespace
{

// Standard output is the journal when JOURNAL_STREAM names its device and
// inode; then each line carries its syslog priority.
TEST(JournalStream, NamesTheDescriptorsDeviceAndInode)
{
    FILE *f = tmpfile();
    FILE *other = tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_NE(other, nullptr);
    struct stat st {
    };
    struct stat st2 {
    };
    ASSERT_EQ(fstat(fileno(f), &st), 0);
    ASSERT_EQ(fstat(fileno(other), &st2), 0);
    const std::string dev = std::to_string(static_cast<unsigned long long>(st.st_dev));
    const std::string ino = std::to_string(static_cast<unsigned long long>(st.st_ino));
    const std::string ino2 = std::to_string(static_cast<unsigned long long>(st2.st_ino));
    const struct {
        std::string stream;
        int journal;
    } cases[] = {
        {dev + ":" + ino, 1}, {dev + ":" + ino2, 0}, // another file: the output was redirected
        {"0:" + ino, 0},      {dev + ":" + ino + "x", 0}, {dev + ":", 0}, {":" + ino, 0}, {"", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qvlog_is_journal(c.stream.c_str(), fileno(f)), c.journal) << c.stream;
    EXPECT_EQ(qvlog_is_journal(nullptr, fileno(f)), 0);
    (void)fclose(f);
    (void)fclose(other);

    const std::pair<int, const char *> prefixes[] = {
        {QV_LVL_FATAL, "<3>"}, {QV_LVL_ERROR, "<3>"}, {QV_LVL_WARN, "<4>"}, {QV_LVL_INFO, "<6>"},
        {QV_LVL_CUTE, "<6>"},  {QV_LVL_DIAG, "<7>"},  {QV_LVL_DUMP, "<7>"},
    };
    for (const auto &[level, prefix] : prefixes)
        EXPECT_STREQ(qvlog_syslog_prefix(level), prefix) << levelstr(level);
}

} // namespace
