// The settings key file: values survive a reload, the file is replaced whole
// and private, a burst of changes is written once, a file that cannot be
// written or read leaves the program on its defaults, and every setting of
// the table has its default, its explanation and a check of its value.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_text.h"
#include "recorder.h"

namespace
{

class Settings : public ::testing::Test
{
  protected:
    std::string dir;
    std::string file;
    void SetUp() override
    {
        char tmpl[] = "/tmp/qvsettings-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        file = dir + "/sub/settings.ini";
        qvsettings_use_file(file.c_str());
        setdbgflags = 31;
        qvlog_attached = 1; // messages go to the double's log
        qvutil_reset_mask();
        qvrec_reset();
    }
    void TearDown() override
    {
        qvsettings_use_file(nullptr);
        qvlog_attached = 0;
        qvutil_reset_mask();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
};

TEST_F(Settings, UnsetGivesFallbackAndWritesNothing)
{
    EXPECT_EQ(qvsettings_get_bool("log", "show-times", 1), 1);
    EXPECT_EQ(qvsettings_get_int("list", "sort-column", -1), -1);
    EXPECT_EQ(qvsettings_get_string("list", "nothing"), nullptr);
    struct stat st {
    };
    EXPECT_NE(stat(file.c_str(), &st), 0) << "reading must not create the file";
    EXPECT_TRUE(qvrec_log().empty());
}

TEST_F(Settings, ValuesSurviveAReloadInAPrivateFile)
{
    EXPECT_EQ(qvsettings_set_bool("log", "show-times", 0), 0U);
    EXPECT_EQ(qvsettings_set_int("list", "sort-column", 3), 0U);
    EXPECT_EQ(qvsettings_set_string("list", "name", "a b\nc=d"), 0U);

    qvsettings_use_file(file.c_str()); // write what waits, forget, read again from the file
    EXPECT_EQ(qvsettings_get_bool("log", "show-times", 1), 0);
    EXPECT_EQ(qvsettings_get_int("list", "sort-column", -1), 3);
    char *s = qvsettings_get_string("list", "name");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "a b\nc=d");
    g_free(s);

    struct stat st {
    };
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST_F(Settings, WrongTypeGivesFallback)
{
    ASSERT_EQ(qvsettings_set_string("list", "sort-column", "three"), 0U);
    EXPECT_EQ(qvsettings_get_int("list", "sort-column", 7), 7);
    EXPECT_EQ(qvsettings_get_bool("list", "sort-column", 1), 1);
}

// Many changes in a row are one write, made once they pause (from the main
// loop) or at the program's end (flush), never in the setter itself.
TEST_F(Settings, ABurstOfChangesIsWrittenOnce)
{
    const int before = qvsettings_writes();
    for (int i = 0; i < 50; i++) {
        qvsettings_set_int("list", "sort-column", i);
        qvsettings_set_bool("list", "sort-descending", i % 2);
    }
    struct stat st {
    };
    EXPECT_NE(stat(file.c_str(), &st), 0) << "written inside the setter";
    EXPECT_EQ(qvsettings_writes(), before);
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(QVSETTINGS_SAVE_DELAY_MS * 5);
    while (qvsettings_writes() == before && std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(qvsettings_writes(), before + 1);
    EXPECT_NE(read_file(file).find("sort-column=49"), std::string::npos);
    EXPECT_NE(read_file(file).find("sort-descending=true"), std::string::npos);

    // Nothing changed since: nothing more is written; a change and a flush
    // write at once.
    EXPECT_EQ(qvsettings_flush(), QV_RC_OK);
    EXPECT_EQ(qvsettings_writes(), before + 1);
    qvsettings_set_int("list", "sort-column", 7);
    EXPECT_EQ(qvsettings_flush(), QV_RC_OK);
    EXPECT_EQ(qvsettings_writes(), before + 2);
    EXPECT_NE(read_file(file).find("sort-column=7"), std::string::npos);
}

// In a window attached to an engine, whose engine keeps the file: changes
// are kept and told, and never written, not even by a flush.
std::vector<std::string> told_settings;
void tell_setting(const qv_event_t &ev, void * /*data*/)
{
    if (ev.kind == QV_EV_SETTING)
        told_settings.push_back(std::string(ev.group) + "/" + ev.key);
}

TEST_F(Settings, KeptInMemoryIsToldButNeverWritten)
{
    qv_listen(QV_STAGE_SHOW, tell_setting, nullptr);
    const int before = qvsettings_writes();
    qvsettings_set_int("list", "sort-column", 2); // waits for its write...
    qvsettings_keep_in_memory();                  // ...which no longer comes
    qvsettings_set_bool("log", "show-times", 0);
    EXPECT_EQ(qvsettings_get_bool("log", "show-times", 1), 0);
    EXPECT_EQ(qvsettings_flush(), QV_RC_OK);
    EXPECT_EQ(qvsettings_writes(), before);
    struct stat st {
    };
    EXPECT_NE(stat(file.c_str(), &st), 0);
    EXPECT_EQ(told_settings, (std::vector<std::string>{"list/sort-column", "log/show-times"}));
    qv_unlisten(tell_setting, nullptr);
}

// A folder where the file should be: the write fails (also for root), the
// value is kept for this run and the failure is said at level 4.
TEST_F(Settings, UnwritableFileReportedValueKeptForTheRun)
{
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
    EXPECT_EQ(qvsettings_set_int("list", "sort-column", 2), 0U);
    EXPECT_EQ(qvsettings_flush(), 30U);
    EXPECT_EQ(qvsettings_get_int("list", "sort-column", -1), 2);
    ASSERT_FALSE(qvrec_events.empty());
    EXPECT_EQ(qvrec_events.back().idx, QV_LVL_WARN);
    EXPECT_NE(qvrec_events.back().text.find("Couldn't save settings"), std::string::npos);
}

// A damaged file is reported once and read as empty; the next save replaces it.
TEST_F(Settings, DamagedFileReadAsDefaults)
{
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    {
        std::ofstream out(file);
        out << "this is not a key file\n[unclosed\n";
    }
    qvsettings_use_file(file.c_str());
    EXPECT_EQ(qvsettings_get_bool("log", "show-times", 1), 1);
    EXPECT_EQ(qvrec_log().size(), 1U);
    EXPECT_EQ(qvsettings_set_bool("log", "show-times", 0), 0U);
    EXPECT_EQ(qvsettings_flush(), 0U);
    EXPECT_NE(read_file(file).find("show-times=false"), std::string::npos);
}

// Every row of the table can be shown and explained, and its default is a
// valid value of its own kind.
TEST(SettingsTable, EveryRowIsComplete)
{
    int n = 0;
    const qvsettings_def *t = qvsettings_table(&n);
    ASSERT_GT(n, 0);
    for (int i = 0; i < n; i++) {
        const qvsettings_def &d = t[i];
        SCOPED_TRACE(std::string(d.group) + "/" + d.key);
        EXPECT_EQ(qvsettings_find(d.group, d.key), &d) << "a key given twice";
        ASSERT_NE(d.fallback, nullptr);
        EXPECT_TRUE(d.title != nullptr && *d.title != '\0');
        EXPECT_TRUE(d.explanation != nullptr && *d.explanation != '\0');
        EXPECT_EQ(strchr(d.explanation, '\n'), nullptr) << "one line";
        switch (d.kind) {
        case QVSET_BOOL:
            EXPECT_TRUE(strcmp(d.fallback, "true") == 0 || strcmp(d.fallback, "false") == 0);
            break;
        case QVSET_INT: {
            const long v = strtol(d.fallback, nullptr, 10);
            EXPECT_LE(d.min, v);
            EXPECT_LE(v, d.max);
            break;
        }
        case QVSET_CHOICE:
            ASSERT_NE(d.choices, nullptr);
            EXPECT_NE(strstr(d.choices, (std::string(d.fallback) + "|").c_str()), nullptr);
            break;
        case QVSET_STRING: break;
        }
    }
}

// What the file holds decides, when it is valid; a value that is there but
// not valid gives the default with one line in the log, however often it is
// read; a missing one gives the default silently.
TEST_F(Settings, TypedGettersCheckTheValue)
{
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    {
        std::ofstream out(file);
        out << "[restart]\nloop-crashes=7\nloop-minutes=ten\nmax-wait-minutes=0\n"
               "[notifications]\nenabled=maybe\n[log]\nlevel=errors\n"
               "[watch]\nsilence-minutes=99999\n";
    }
    qvsettings_use_file(file.c_str());
    struct {
        const char *group, *key;
        int want;
        bool damaged;
    } ints[] = {
        {"restart", "loop-crashes", 7, false},
        {"restart", "loop-minutes", 10, true},     // not a number
        {"restart", "max-wait-minutes", 60, true}, // below its least
        {"watch", "silence-minutes", 30, true},    // above its most
        {"stop", "kill-after-seconds", 10, false}, // missing
    };
    for (int round = 0; round < 3; round++)
        for (const auto &k : ints)
            EXPECT_EQ(qvsettings_int(k.group, k.key), k.want) << k.key;
    EXPECT_EQ(qvsettings_bool("notifications", "enabled"), 1);
    EXPECT_EQ(qvsettings_text("log", "level"), "errors");
    EXPECT_EQ(qvsettings_bool("log", "show-times"), 1);
    const auto log = qvrec_log();
    ASSERT_EQ(log.size(), 4U) << ::testing::PrintToString(log);
    for (const char *key : {"loop-minutes", "max-wait-minutes", "silence-minutes", "enabled"})
        EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                [key](const std::string &l) {
                                    return l.rfind(std::string("Setting ") + key + " ", 0) == 0;
                                }),
                  1)
            << key;
    EXPECT_NE(log[1].find("not from 1 to 1440"), std::string::npos) << log[1];

    // A choice that is not one of them; then a valid value set for this run.
    qvsettings_set_string("log", "level", "loud");
    EXPECT_EQ(qvsettings_text("log", "level"), "all");
    qvsettings_set_int("restart", "loop-minutes", 3);
    EXPECT_EQ(qvsettings_int("restart", "loop-minutes"), 3);
}

} // namespace
