// The settings key file: values survive a reload, the file is replaced whole
// and private, a burst of changes is written once, a file that cannot be
// written or read leaves the program on its defaults, a process writes only
// the keys it owns and keeps the others', and every setting of the table has
// its default, its explanation and a check of its value, the same check a
// new value passes before the set_setting action takes it.
#include <gtest/gtest.h>

#include "pump.h"
#include <sys/stat.h>
#include <sys/wait.h>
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
        qvsaves_reset();
        (void)g_main_context_default(); // the retry timer's, as in the program
        qvsettings_use_file(file.c_str());
        setdbgflags = 31;
        qvlog_attached = 1; // messages go to the double's log
        qvutil_reset_mask();
        qvrec_reset();
    }
    void TearDown() override
    {
        qvsettings_use_file(nullptr);
        qvsaves_reset();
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

// A window attached to an engine keeps the engine's settings as the engine
// has them, told to its window but never written (the engine writes them);
// its own, such as the sort, it writes itself.
std::vector<std::string> told_settings;
void tell_setting(const qv_event_t &ev, void * /*data*/)
{
    if (ev.kind == QV_EV_SETTING)
        told_settings.push_back(std::string(ev.group) + "/" + ev.key);
}

TEST_F(Settings, AProcessWritesOnlyWhatItOwns)
{
    told_settings.clear();
    qv_listen(QV_STAGE_SHOW, tell_setting, nullptr);
    const int before = qvsettings_writes();
    qvsettings_set_int("restart", "loop-crashes", 9); // waits for its write...
    qvsettings_keep_owned(QVSET_WINDOW);              // ...which no longer comes
    qvsettings_set_bool("notifications", "enabled", 0);
    EXPECT_EQ(qvsettings_bool("notifications", "enabled"), 0) << "kept for the run";
    EXPECT_EQ(qvsettings_flush(), QV_RC_OK);
    EXPECT_EQ(qvsettings_writes(), before) << "nothing of its own to write";
    struct stat st {
    };
    EXPECT_NE(stat(file.c_str(), &st), 0);
    qvsettings_set_string("log", "level", "errors");
    EXPECT_EQ(qvsettings_flush(), QV_RC_OK);
    EXPECT_EQ(qvsettings_writes(), before + 1);
    const std::string text = read_file(file);
    EXPECT_NE(text.find("level=errors"), std::string::npos) << text;
    EXPECT_EQ(text.find("loop-crashes"), std::string::npos) << text;
    EXPECT_EQ(text.find("enabled"), std::string::npos) << text;
    EXPECT_EQ(told_settings, (std::vector<std::string>{"restart/loop-crashes",
                                                       "notifications/enabled", "log/level"}));
    qv_unlisten(tell_setting, nullptr);
}

// An engine and a window write the one file at the same time, each its own
// keys, each from what it read long before: neither loses a key of the
// other's, not even one written while it wrote, nor one the file had that
// neither changed (a user's comment among them).
TEST_F(Settings, EngineAndWindowKeepEachOthersKeys)
{
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    {
        std::ofstream out(file);
        out << "# mine\n[restart]\nloop-crashes=5\n[log]\nlevel=all\n";
    }
    qvsettings_use_file(file.c_str());
    EXPECT_EQ(qvsettings_text("log", "level"), "all"); // each has read the file
    constexpr int rounds = 40;
    const pid_t window = fork();
    ASSERT_GE(window, 0);
    if (window == 0) {
        // The window: its log level, and the engine's crashes as it heard them.
        qvsettings_keep_owned(QVSET_WINDOW);
        int bad = 0;
        for (int i = 0; i < rounds; i++) {
            qvsettings_set_string("log", "level", i % 2 == 0 ? "errors" : "warnings");
            qvsettings_set_int("restart", "loop-crashes", 40 + i);
            bad += qvsettings_flush() != QV_RC_OK ? 1 : 0;
        }
        _exit(bad);
    }
    // The engine: a priority for one more client each time.
    qvsettings_keep_owned(QVSET_ENGINE);
    int bad = 0;
    for (int i = 0; i < rounds; i++) {
        qvsettings_set_string("priority", ("client-" + std::to_string(i)).c_str(), "low");
        qvsettings_set_string("log", "level", "all");
        bad += qvsettings_flush() != QV_RC_OK ? 1 : 0;
    }
    int status = -1;
    ASSERT_EQ(waitpid(window, &status, 0), window);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(bad, 0);
    const std::string text = read_file(file);
    for (int i = 0; i < rounds; i++)
        EXPECT_NE(text.find("client-" + std::to_string(i) + "=low\n"), std::string::npos) << i;
    EXPECT_NE(text.find("loop-crashes=5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("level=warnings\n"), std::string::npos) << text;
    EXPECT_NE(text.find("# mine"), std::string::npos) << text;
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

// How many recorded log texts contain `part`.
long logged_with(const std::string &part)
{
    const std::vector<std::string> log = qvrec_log();
    return std::count_if(log.begin(), log.end(),
                         [&](const std::string &t) { return t.find(part) != std::string::npos; });
}

// A write that keeps failing is said once (not at every change), shown as
// not saved, and tried again by the timer with what changed meanwhile; once
// the file can be written it holds the latest values, the log says so once
// and nothing is shown as not saved.
TEST_F(Settings, FailedWriteSaidOnceAndTriedAgainUntilWritten)
{
    qvsaves_retry_ms = 20;
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(file.c_str(), 0700), 0); // a folder where the file should be
    qvsettings_set_int("list", "sort-column", 2);
    EXPECT_EQ(qvsettings_flush(), 30U);
    qvsettings_set_int("list", "sort-column", 3);
    EXPECT_EQ(qvsettings_flush(), 30U);
    qvsettings_set_bool("log", "show-times", 0);
    EXPECT_EQ(qvsettings_flush(), 30U);
    EXPECT_EQ(logged_with("Couldn't save settings"), 1);
    EXPECT_EQ(qvsaves_note().rfind("changes not saved: ", 0), 0U) << qvsaves_note();

    ASSERT_EQ(rmdir(file.c_str()), 0);
    const bool written = pump_until([&] { return qvsaves_error(QVSAVES_SETTINGS) == 0; });
    qvsaves_retry_ms = QVSAVES_RETRY_MS;
    ASSERT_TRUE(written);
    const std::string text = read_file(file);
    EXPECT_NE(text.find("sort-column=3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("show-times=false\n"), std::string::npos) << text;
    EXPECT_EQ(logged_with("Couldn't save settings"), 1);
    EXPECT_EQ(logged_with("The settings are saved in " + file + " again."), 1);
    EXPECT_EQ(qvsaves_note(), "");
}

// What a failed write kept is written by the end's flush, once it can be.
TEST_F(Settings, FailedWriteIsWrittenByTheEndsFlush)
{
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
    qvsettings_set_int("list", "sort-column", 4);
    EXPECT_EQ(qvsettings_flush(), 30U);
    ASSERT_EQ(rmdir(file.c_str()), 0);
    EXPECT_EQ(qvsettings_flush(), 0U);
    EXPECT_NE(read_file(file).find("sort-column=4\n"), std::string::npos);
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

// A line the format does not take costs that line alone: the settings
// before and after it are read, the warning names the line, and the next
// write keeps every setting (and leaves the line out). Key lines under a
// header that does not read are left out with it, never put in the group
// before.
TEST_F(Settings, StrayLineIgnoredAndTheRestKept)
{
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    write_file(file, "# kept\n[log]\nshow-times=false\nstray words\n\n[list]\nsort-column=3\n"
                     "[broken\nname=lost\n[watch]\nsilence-minutes=45\n");
    qvsettings_use_file(file.c_str());
    EXPECT_EQ(qvsettings_get_bool("log", "show-times", 1), 0);
    EXPECT_EQ(qvsettings_get_int("list", "sort-column", -1), 3);
    EXPECT_EQ(qvsettings_get_int("watch", "silence-minutes", -1), 45);
    EXPECT_EQ(qvsettings_get_string("list", "name"), nullptr);
    const std::vector<std::string> said = qvrec_log();
    ASSERT_EQ(said.size(), 1U);
    EXPECT_EQ(said[0], "Settings in " + file +
                           ": lines 4, 8, 9 ignored: they are not a [group], a key=value in a "
                           "group or a comment.\n");

    EXPECT_EQ(qvsettings_set_bool("log", "show-times", 1), 0U);
    EXPECT_EQ(qvsettings_flush(), 0U);
    const std::string text = read_file(file);
    EXPECT_NE(text.find("show-times=true"), std::string::npos) << text;
    EXPECT_NE(text.find("sort-column=3"), std::string::npos) << text;
    EXPECT_NE(text.find("silence-minutes=45"), std::string::npos) << text;
    EXPECT_NE(text.find("# kept"), std::string::npos) << text;
    EXPECT_EQ(text.find("stray"), std::string::npos) << text;

    // One such line alone says "line N".
    write_file(file, "[log]\nx\nshow-times=true\n");
    qvsettings_use_file(file.c_str());
    qvrec_reset();
    EXPECT_EQ(qvsettings_get_bool("log", "show-times", 0), 1);
    EXPECT_EQ(qvrec_log(), std::vector<std::string>{
                               "Settings in " + file +
                               ": line 2 ignored: it is not a [group], a key=value in a group "
                               "or a comment.\n"});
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
        case QVSET_TIME: EXPECT_GE(qvsettings_parse_time(d.fallback), 0); break;
        case QVSET_STRING: break;
        }
        std::string why;
        EXPECT_TRUE(qvsettings_check(d.group, d.key, d.fallback, &why)) << why;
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

// What the check of a new value takes is what the reader takes: each value
// refused here is one the getter would call damaged and replace by the
// default, each one taken is read back as it was given.
TEST_F(Settings, ANewValueIsCheckedByTheReadersRule)
{
    const std::string long_time(4000, '1');
    const std::string longest(QVSETTINGS_VALUE_MAX, 'x');
    const struct {
        const char *group, *key;
        std::string value;
        const char *why; // null: taken
    } cases[] = {
        {"restart", "loop-crashes", "7", nullptr},
        {"restart", "loop-crashes", "2", nullptr},
        {"restart", "loop-crashes", "50", nullptr},
        {"restart", "loop-crashes", "1", "not from 2 to 50"},
        {"restart", "loop-crashes", "51", "not from 2 to 50"},
        {"restart", "loop-crashes", "ten", "not a whole number"},
        {"restart", "loop-crashes", "7x", "not a whole number"},
        {"restart", "loop-crashes", " 7", "not a whole number"},
        {"restart", "loop-crashes", "", "not a whole number"},
        {"history", "keep-days", "99999999999", "not a whole number"},
        {"notifications", "enabled", "false", nullptr},
        {"notifications", "enabled", "maybe", "neither true nor false"},
        {"engine", "start", "previous", nullptr},
        {"engine", "start", "sometimes", "not one of the choices"},
        {"engine", "start", "All", "not one of the choices"},
        {"log", "level", "errors", nullptr},
        {"computing", "hours-from", "0:00", nullptr},
        {"computing", "hours-from", "23:59", nullptr},
        {"computing", "hours-to", "08:30", nullptr},
        {"computing", "hours-from", "25:61", "not a time of day as HH:MM"},
        {"computing", "hours-from", "24:00", "not a time of day as HH:MM"},
        {"computing", "hours-from", "12:60", "not a time of day as HH:MM"},
        {"computing", "hours-to", "12", "not a time of day as HH:MM"},
        {"computing", "hours-to", "12:00 pm", "not a time of day as HH:MM"},
        {"computing", "hours-to", "", "not a time of day as HH:MM"},
        {"computing", "hours-from", long_time, "longer than 256 characters"},
        {"list", "sort-column", longest, nullptr},
        {"list", "sort-column", longest + "x", "longer than 256 characters"},
        {"list", "sort-column", "host\nunits", "not valid text"},
        {"list", "sort-column", "\xff", "not valid text"},
        {"restart", "loop-crash", "5", "no such setting"},
        {"priority", "client-0123456789abcdef01234567", "idle", "no such setting"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.group) + "/" + c.key + "=" + c.value.substr(0, 20));
        std::string why;
        const bool ok = qvsettings_check(c.group, c.key, c.value.c_str(), &why);
        EXPECT_EQ(ok, c.why == nullptr);
        if (c.why != nullptr) {
            EXPECT_EQ(why, c.why);
        }
        const qvsettings_def *d = qvsettings_find(c.group, c.key);
        if (d == nullptr || !g_utf8_validate(c.value.c_str(), -1, nullptr) ||
            c.value.size() > QVSETTINGS_VALUE_MAX || c.value.find('\n') != std::string::npos)
            continue; // no reader, or refused before any reader sees it
        // The reader agrees: as the file holds it, the value is read back or
        // called damaged.
        qvrec_reset();
        qvsettings_set_string(c.group, c.key, c.value.c_str());
        switch (d->kind) {
        case QVSET_INT: (void)qvsettings_int(c.group, c.key); break;
        case QVSET_BOOL: (void)qvsettings_bool(c.group, c.key); break;
        default:
            EXPECT_EQ(qvsettings_text(c.group, c.key), ok ? c.value : std::string(d->fallback));
        }
        EXPECT_EQ(qvrec_log().size(), ok ? 0U : 1U) << ::testing::PrintToString(qvrec_log());
        qvsettings_remove(c.group, c.key);
    }
}

// The engine's settings change through the set_setting action: a value it
// refuses is said in the log with why, and nothing is kept, told or
// written; one it takes is kept, told and written. A window's own setting
// is no action's.
TEST_F(Settings, SetSettingActionRefusesWhatTheReaderWould)
{
    told_settings.clear();
    qv_listen(QV_STAGE_SHOW, tell_setting, nullptr);
    qv_actions &act = qv_actions_get();
    const struct {
        const char *group, *key, *value, *why;
    } refused[] = {
        {"computing", "hours-from", "25:61", "not a time of day as HH:MM"},
        {"restart", "loop-minutes", "0", "not from 1 to 1440"},
        {"notifications", "enabled", "often", "neither true nor false"},
        {"engine", "start", "\x1b[2J", "not valid text"},
        {"list", "sort-column", "nonsense", "each window keeps it for itself"},
        {"log", "level", "errors", "each window keeps it for itself"},
        {"watch", "volume", "11", "no such setting"},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(std::string(r.group) + "/" + r.key);
        qvrec_reset();
        EXPECT_FALSE(act.set_setting(r.group, r.key, r.value));
        const auto log = qvrec_log();
        ASSERT_EQ(log.size(), 1U) << ::testing::PrintToString(log);
        EXPECT_EQ(log[0].rfind(std::string("The setting ") + r.key + " in [" + r.group + "]", 0),
                  0U)
            << log[0];
        EXPECT_NE(log[0].find(std::string(": ") + r.why + ".\n"), std::string::npos) << log[0];
        EXPECT_EQ(log[0].find('\x1b'), std::string::npos) << "a control character said";
        gchar *kept = qvsettings_get_string(r.group, r.key);
        EXPECT_EQ(kept, nullptr) << kept;
        g_free(kept);
    }
    // A long value is cut in the message.
    qvrec_reset();
    EXPECT_FALSE(act.set_setting("computing", "hours-to", std::string(4000, '9').c_str()));
    ASSERT_EQ(qvrec_log().size(), 1U);
    EXPECT_LT(qvrec_log()[0].size(), 200U) << qvrec_log()[0];
    EXPECT_TRUE(told_settings.empty()) << ::testing::PrintToString(told_settings);
    EXPECT_EQ(qvsettings_flush(), QV_RC_OK);
    struct stat st {
    };
    EXPECT_NE(stat(file.c_str(), &st), 0) << "a refused value written";

    qvrec_reset();
    EXPECT_TRUE(act.set_setting("computing", "hours-from", "21:30"));
    EXPECT_TRUE(qvrec_log().empty()) << ::testing::PrintToString(qvrec_log());
    EXPECT_EQ(qvsettings_text("computing", "hours-from"), "21:30");
    EXPECT_EQ(told_settings, (std::vector<std::string>{"computing/hours-from"}));
    EXPECT_EQ(qvsettings_flush(), QV_RC_OK);
    EXPECT_NE(read_file(file).find("hours-from=21:30"), std::string::npos);
    qv_unlisten(tell_setting, nullptr);
}

} // namespace
