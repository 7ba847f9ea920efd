// Texts for people: each kind of figure with its one rounding, local times
// and outside text made safe to show.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/core.h"

namespace
{

// Time gone by rounds down and goes to days; a countdown is a clock.
TEST(Text, CountdownsAndElapsedDurations)
{
    struct {
        long long s;
        const char *clock;
        const char *duration;
    } cases[] = {
        {-5, "0:00", "0 s"},        {0, "0:00", "0 s"},
        {59, "0:59", "59 s"},       {60, "1:00", "1 min"},
        {468, "7:48", "7 min"},     {1020, "17:00", "17 min"},
        {1079, "17:59", "17 min"},  {3599, "59:59", "59 min"},
        {3600, "1:00:00", "1 h"},   {3723, "1:02:03", "1 h 2 min"},
        {86400, "24:00:00", "1 d"}, {90000, "25:00:00", "1 d 1 h"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(qv_text_countdown(c.s), c.clock) << c.s;
        EXPECT_EQ(qv_text_duration(static_cast<double>(c.s), QV_DURATION_ELAPSED), c.duration)
            << c.s;
    }
}

// A measure (a mean time per unit) rounds to the nearest and never goes to
// days; an unknown one (negative) is a dash.
TEST(Text, MeasuredDurations)
{
    struct {
        double s;
        const char *text;
    } cases[] = {
        {-1, "\u2014"},      {0.84, "0.8 s"},       {9.94, "9.9 s"},       {9.96, "10 s"},
        {59.4, "59 s"},      {89, "1 min"},         {90, "2 min"},         {3599, "60 min"},
        {3600, "1 h 0 min"}, {18720, "5 h 12 min"}, {90180, "25 h 3 min"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qv_text_duration(c.s, QV_DURATION_MEASURED), c.text) << c.s;
}

// An estimate: to the minute under an hour, to ten minutes beyond.
TEST(Text, TimeLeft)
{
    struct {
        double seconds;
        const char *text;
    } cases[] = {
        {0, "less than a minute left"},
        {59, "less than a minute left"},
        {60, "about 1 min left"},
        {25 * 60 + 20, "about 25 min left"},
        {59 * 60 + 29, "about 59 min left"},
        {3600, "about 1 h left"},
        {4 * 3600 + 17 * 60, "about 4 h 20 min left"},
        {4 * 3600 + 56 * 60, "about 5 h left"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qv_text_time_left(c.seconds), c.text) << c.seconds;
}

// Local times in a zone with a daylight-saving change: the same instant is
// shown by every form alike, today's times without their date.
TEST(Text, LocalTimes)
{
    const char *old = getenv("TZ");
    const std::string saved = old != nullptr ? old : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    const time_t summer = 1782900000; // 2026-07-01 10:00:00 UTC, 12:00 in Berlin
    const time_t winter = 1798790400; // 2027-01-01 08:00:00 UTC, 09:00 in Berlin
    EXPECT_EQ(qv_text_time_of_day(summer), "12:00:00");
    EXPECT_EQ(qv_text_date_time(summer), "2026-07-01 12:00:00");
    EXPECT_EQ(qv_text_date_minutes(winter), "2027-01-01 09:00");
    EXPECT_EQ(qv_text_date_minutes(0), "\u2014");
    EXPECT_EQ(qv_text_when(summer, summer + 3600), "12:00:00");
    EXPECT_EQ(qv_text_when(summer, summer + 86400), "2026-07-01 12:00:00");
    if (old != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Outside text may be any bytes: shown as valid UTF-8, and on a terminal
// without its control characters.
TEST(Text, OutsideTextMadeSafe)
{
    EXPECT_EQ(qv_text_valid(nullptr), "");
    EXPECT_EQ(qv_text_valid("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(qv_text_valid("bad\xff!"), "bad\xef\xbf\xbd!");
    EXPECT_EQ(qv_text_printable("host\x1b]0;pwned\x07"), "host?]0;pwned?");
    EXPECT_EQ(qv_text_printable("a\x7f\xc3"), "a?\xef\xbf\xbd");
    // A count picks its form by n (English, without a catalogue): 0 takes the plural.
    EXPECT_EQ(qv_text_count(1, "%lld unit", "%lld units"), "1 unit");
    EXPECT_EQ(qv_text_count(3, "%lld unit", "%lld units"), "3 units");
    EXPECT_EQ(qv_text_count(0, "%lld unit", "%lld units"), "0 units");
}

} // namespace

namespace
{

// Numbers for machines keep a point under a comma-decimal locale, and a
// number that is not finite is never written.
TEST(MachineNumbers, PointWhateverTheLocaleAndNothingNotFinite)
{
    const char *de = setlocale(LC_NUMERIC, "de_DE.UTF-8");
    if (de == nullptr)
        de = setlocale(LC_NUMERIC, "de_DE");
    const struct {
        double v;
        int decimals;
        bool written;
        const char *text;
    } cases[] = {
        {1.0, 2, true, "1.00"},  {607.4, 0, true, "607"},  {0.1234, 3, true, "0.123"},
        {-2.5, 1, true, "-2.5"}, {HUGE_VAL, 2, false, ""}, {-HUGE_VAL, 2, false, ""},
        {NAN, 2, false, ""},
    };
    for (const auto &c : cases) {
        std::string out = "x";
        EXPECT_EQ(qv_machine_number(out, c.v, c.decimals), c.written) << c.v;
        EXPECT_EQ(out, std::string("x") + c.text) << c.v;
    }
    (void)setlocale(LC_NUMERIC, "C");
    if (de == nullptr)
        GTEST_SKIP() << "no comma-decimal locale on this machine; the point was checked in C";
}

} // namespace
