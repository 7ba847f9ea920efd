// The computing preferences on a driven clock: which reasons hold for what
// the computer is doing and the time of day (a window across midnight
// included), the note's words, and a real client suspended when its hours
// end and continued when they begin again.
#include "proc_fixture.h"

using procfix::ProcTest;

namespace
{

constexpr gint64 MIN_US = 60 * G_GINT64_CONSTANT(1000000);

// 2026-12-16 00:00:00 UTC, the day the tests' times of day fall on.
constexpr time_t midnight = 1797379200;
time_t policy_now = midnight;
time_t policy_clock(time_t *out)
{
    if (out != nullptr)
        *out = policy_now;
    return policy_now;
}

time_t at(int h, int m)
{
    return midnight + static_cast<time_t>(h) * 3600 + static_cast<time_t>(m) * 60;
}

TEST(Policy, ReasonsForEachSituation)
{
    setenv("TZ", "UTC", 1);
    tzset();
    qvpolicy_prefs all;
    all.in_use = all.battery = all.hours = true; // 18:00-08:00, idle after 3 min
    qvpolicy_prefs none;
    qvpolicy_prefs day = all;
    day.from = 8 * 60;
    day.to = 17 * 60 + 30;
    qvpolicy_prefs always = all;
    always.from = always.to = 9 * 60;
    const struct {
        const char *name;
        const qvpolicy_prefs &prefs;
        time_t now;
        int battery;
        gint64 idle;
        int want;
    } cases[] = {
        {"all off", none, at(12, 0), 1, 0, 0},
        {"night, on mains, idle", all, at(23, 0), 0, 10 * MIN_US, 0},
        {"after midnight, within", all, at(7, 59), 0, 10 * MIN_US, 0},
        {"the window's end", all, at(8, 0), 0, 10 * MIN_US, QV_SUSPEND_HOURS},
        {"the window's start", all, at(18, 0), 0, 10 * MIN_US, 0},
        {"day window, within", day, at(17, 29), 0, 10 * MIN_US, 0},
        {"day window, after", day, at(17, 30), 0, 10 * MIN_US, QV_SUSPEND_HOURS},
        {"day window, before", day, at(7, 0), 0, 10 * MIN_US, QV_SUSPEND_HOURS},
        {"equal ends: no window", always, at(3, 0), 0, 10 * MIN_US, 0},
        {"on battery", all, at(23, 0), 1, 10 * MIN_US, QV_SUSPEND_BATTERY},
        {"power not known", all, at(23, 0), -1, 10 * MIN_US, 0},
        {"in use", all, at(23, 0), 0, 3 * MIN_US - 1, QV_SUSPEND_IN_USE},
        {"idle long enough", all, at(23, 0), 0, 3 * MIN_US, 0},
        {"idle time not known", all, at(23, 0), 0, -1, 0},
        {"everything at once", all, at(12, 0), 1, 0,
         QV_SUSPEND_BATTERY | QV_SUSPEND_IN_USE | QV_SUSPEND_HOURS},
    };
    for (const auto &k : cases)
        EXPECT_EQ(qvpolicy_reasons(k.prefs, k.now, k.battery, k.idle), k.want) << k.name;
    EXPECT_EQ(qvpolicy_hours_note(all), "outside 18:00\u201308:00, resumes at 18:00");
    EXPECT_EQ(qvpolicy_hours_note(day), "outside 08:00\u201317:30, resumes at 08:00");
}

TEST(Policy, TimesOfDay)
{
    const struct {
        const char *text;
        int want;
    } cases[] = {{"00:00", 0},   {"18:30", 1110}, {"8:05", 485}, {"23:59", 1439},
                 {"24:00", -1},  {"12:60", -1},   {"-1:00", -1}, {"12", -1},
                 {"12:00x", -1}, {"", -1},        {nullptr, -1}};
    for (const auto &k : cases)
        EXPECT_EQ(qvpolicy_parse_time(k.text), k.want) << (k.text ? k.text : "(null)");
}

class PolicyTest : public ProcTest
{
  protected:
    std::string ini;

    void SetUp() override
    {
        ProcTest::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
        char tmpl[] = "/tmp/qvpolicy-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        ini = std::string(tmpl) + "/settings.ini";
        qvsettings_use_file(ini.c_str());
        qvpolicy_clock = policy_clock;
    }

    void TearDown() override
    {
        qvpolicy_reset();
        qvsuspend_set_policy(0);
        ProcTest::TearDown();
        qvsettings_use_file(nullptr);
        std::filesystem::remove_all(std::filesystem::path(ini).parent_path());
    }
};

// A time of day that is not one (typed in Preferences, or in the file) is
// said once in the log and its default used, not dropped without a word.
TEST_F(PolicyTest, ATimeThatIsNotOneIsSaidOnceAndItsDefaultUsed)
{
    qvsettings_set_string("computing", "hours-from", "25:00");
    qvsettings_set_string("computing", "hours-to", "7:30");
    for (int i = 0; i < 3; i++) {
        const qvpolicy_prefs p = qvpolicy_read();
        EXPECT_EQ(p.from, 18 * 60);
        EXPECT_EQ(p.to, 7 * 60 + 30);
    }
    EXPECT_EQ(
        procfix::log_count("Setting hours-from in [computing] of " + ini +
                           " is not valid (\"25:00\": not a time of day as HH:MM); using 18:00.\n"),
        1);
    EXPECT_FALSE(procfix::log_has("Setting hours-to"));
}

// "Run only between 18:00 and 08:00": a client at work at 07:59 is
// suspended at 08:00 with the note saying when it resumes, and continued at
// 18:00; the power source told by a watcher adds its own reason meanwhile.
TEST_F(PolicyTest, HoursAndBatteryActOnARealClient)
{
    qvsettings_set_bool("computing", "hours-only", 1);
    qvsettings_set_bool("computing", "suspend-on-battery", 1);
    policy_now = at(7, 59);
    const int idx = add_client("night", (std::string(QV_STANDIN) + " --speed 0.05").c_str());
    qvproc_user_start(idx);
    ASSERT_TRUE(run_until_started());
    qvpolicy_update();
    qv_client_t *c = &qv_client_list[idx];
    EXPECT_EQ(c->suspend.stopped, 0);

    policy_now = at(8, 0);
    qvpolicy_update();
    EXPECT_EQ(c->state, QV_STATE_SUSPENDED);
    char note[512];
    qv_client_note(idx, note, sizeof note);
    EXPECT_STREQ(note, "outside 18:00\u201308:00, resumes at 18:00");

    qvpolicy_set_on_battery(1);
    EXPECT_EQ(c->suspend.reasons, QV_SUSPEND_BATTERY | QV_SUSPEND_HOURS);
    policy_now = at(18, 0);
    qvpolicy_update();
    EXPECT_EQ(c->suspend.reasons, QV_SUSPEND_BATTERY);
    qvpolicy_set_on_battery(0);
    EXPECT_EQ(c->suspend.stopped, 0);
    EXPECT_NE(c->state, QV_STATE_SUSPENDED);
}

// Once started, the hours are followed as time passes, with nothing else
// happening: also when "only between" is turned on after the start (the
// check runs only while it is on).
TEST_F(PolicyTest, TheHoursAreFollowedAsTimePasses)
{
    policy_now = at(7, 59);
    const int idx = add_client("night", (std::string(QV_STANDIN) + " --speed 0.05").c_str());
    qvproc_user_start(idx);
    ASSERT_TRUE(run_until_started());
    qvpolicy_start();
    qvsettings_set_bool("computing", "hours-only", 1);
    qv_client_t *c = &qv_client_list[idx];
    EXPECT_EQ(c->suspend.stopped, 0);
    policy_now = at(8, 0);
    EXPECT_TRUE(run_until([c] { return c->suspend.reasons == QV_SUSPEND_HOURS; }));
    policy_now = at(18, 0);
    EXPECT_TRUE(run_until([c] { return c->suspend.stopped == 0; }));
}

} // namespace
