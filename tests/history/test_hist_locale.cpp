// What the history writes for machines does not depend on where the user
// lives: the export under a locale that writes decimal commas, local times
// worked out once per day of data agreeing with the C library's in time
// zones with daylight saving (and half-hour and quarter-hour offsets), and
// units per day counted on the right local days across a change of the
// clocks.
#include <gtest/gtest.h>

#include <clocale>
#include <sstream>

#include "file_text.h"
#include "hist_case.h"
#include "history/db.h"

using namespace hist_test;

namespace
{

void use_zone(const char *tz)
{
    setenv("TZ", tz, 1);
    tzset();
}

// The fields of one CSV line, quotes undone.
std::vector<std::string> csv_fields(const std::string &line)
{
    std::vector<std::string> out(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); i++) {
        char ch = line[i];
        if (quoted && ch == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            out.back() += '"';
            i++;
        } else if (ch == '"') {
            quoted = !quoted;
        } else if (ch == ',' && !quoted) {
            out.emplace_back();
        } else {
            out.back() += ch;
        }
    }
    return out;
}

class HistLocale : public HistTest
{
  protected:
    std::string old_locale;

    void SetUp() override
    {
        HistTest::SetUp();
        old_locale = setlocale(LC_ALL, nullptr);
    }

    void TearDown() override
    {
        (void)setlocale(LC_ALL, old_locale.c_str());
        use_zone("UTC");
        HistTest::TearDown();
    }
};

TEST_F(HistLocale, ExportUnderADecimalCommaLocaleKeepsItsColumns)
{
    if (setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)
        GTEST_SKIP() << "the de_DE.UTF-8 locale is not generated (scripts/test.sh makes it)";
    char probe[16];
    (void)snprintf(probe, sizeof probe, "%.2f", 1.5);
    ASSERT_STREQ(probe, "1,50"); // the locale is in force
    use_zone("Europe/Berlin");
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    whole_unit(a, 7, 61.7);
    feed(a, {"Number of work units processed: 8", "Total CPU time: 1234.5678 hours"});
    feed(b, unit_start());
    feed(b, progress(0, 33.3, 3), 7.25);
    qvhist_process_exit(b, SIGSEGV);
    std::string out = dir + "/export.csv";
    char *error = nullptr;
    ASSERT_EQ(qvhist_export_csv(out.c_str(), &error), QV_RC_OK);
    std::stringstream in(read_file(out));
    std::vector<std::vector<std::string>> table;
    for (std::string line; std::getline(in, line);)
        table.push_back(csv_fields(line.substr(0, line.size() - 1)));
    // Statistics: 8 columns each; units: 11; exits: 6.
    size_t columns = 8;
    for (const auto &fields : table) {
        if (fields.size() == 1 && (fields[0] == "Work units" || fields[0] == "Exits")) {
            columns = fields[0] == "Exits" ? 6 : 11;
        } else if (fields.size() > 1) {
            EXPECT_EQ(fields.size(), columns) << fields[0] << "," << fields[1];
        }
    }
    // The numbers with a point.
    EXPECT_EQ(table[2][3], "1.00");
    EXPECT_EQ(table[2][7], "1234.568");
    EXPECT_EQ(table[3][0], "beta");
    EXPECT_EQ(table[7][5], "624"); // alpha's unit: 6 s of data lines, 10 steps of 61.7 s, done
    // Times in the zone's local time (winter: an hour ahead of UTC).
    EXPECT_EQ(table[7][4].substr(0, 14), "2026-12-10 13:") << table[7][4];
}

// local_times gives what the C library gives, timestamp for timestamp, in
// zones that change their clocks (also by half an hour) and in one that has
// a quarter-hour offset, all through a year and at the changes themselves.
TEST_F(HistLocale, LocalTimesAgreeWithTheLibraryAcrossClockChanges)
{
    const char *zones[] = {"UTC",
                           "Europe/Berlin",
                           "America/St_Johns",
                           "Australia/Lord_Howe",
                           "Asia/Kathmandu",
                           "America/Santiago"};
    for (const char *zone : zones) {
        SCOPED_TRACE(zone);
        use_zone(zone);
        qvhist_internal::local_times times;
        int mismatches = 0;
        // 2026, every 599 s (so every minute of the hour comes up), and every
        // second of the hour around each change of offset.
        gint64 from = 1767225600; // 2026-01-01 UTC
        const gint64 day = 86400;
        for (gint64 t = from - day; t < from + 366 * day && mismatches < 3; t += 599) {
            std::string got;
            times.append(got, t);
            if (got != qv_text_date_time(static_cast<time_t>(t))) {
                ADD_FAILURE() << t << ": " << got << " against "
                              << qv_text_date_time(static_cast<time_t>(t));
                mismatches++;
            }
            struct tm now {
            };
            struct tm later {
            };
            auto tt = static_cast<time_t>(t);
            auto tl = static_cast<time_t>(t + 599);
            localtime_r(&tt, &now);
            localtime_r(&tl, &later);
            for (gint64 u = t; now.tm_gmtoff != later.tm_gmtoff && u < t + 600; u++) {
                std::string at;
                times.append(at, u);
                EXPECT_EQ(at, qv_text_date_time(static_cast<time_t>(u))) << u;
            }
        }
    }
}

// Units per local day when the clocks change inside the thirty days: each
// unit lands on the day its local time says, in spring (a 23-hour day) and
// in autumn (a 25-hour day).
TEST_F(HistLocale, UnitsPerDayLandOnTheirLocalDaysAcrossAClockChange)
{
    use_zone("Europe/Berlin");
    struct change_case {
        const char *name;
        gint64 now; // the clock's time: noon local, two days after the change
        // finished (UTC seconds) and the local day it belongs to, counted
        // back from today
        std::vector<std::pair<gint64, int>> units;
    } cases[] = {
        // Sunday 2026-03-29 at 01:00 UTC the clocks go from 02:00 to 03:00.
        {"spring",
         1774864800,         // 2026-03-30 12:00 CEST
         {{1774737000, 2},   // 03-28 23:30 CET (22:30 UTC)
          {1774740600, 1},   // 03-29 00:30 CET (23:30 UTC the day before)
          {1774747800, 1},   // 03-29 03:30 CEST (01:30 UTC)
          {1774819800, 1},   // 03-29 23:30 CEST (21:30 UTC)
          {1774823400, 0}}}, // 03-30 00:30 CEST (22:30 UTC the day before)
        // Sunday 2026-10-25 at 01:00 UTC the clocks go from 03:00 back to 02:00.
        {"autumn",
         1793012400,         // 2026-10-26 12:00 CET
         {{1792875600, 2},   // 10-24 23:00 CEST (21:00 UTC)
          {1792879200, 1},   // 10-25 00:00 CEST (22:00 UTC the day before)
          {1792891800, 1},   // 10-25 02:30 CET, the second time it is 02:30 (01:30 UTC)
          {1792965600, 1},   // 10-25 23:00 CET (22:00 UTC)
          {1792969200, 0}}}, // 10-26 00:00 CET (23:00 UTC the day before)
    };
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    ASSERT_TRUE(db_exec(path, "INSERT INTO clients(hostname, seticmd) VALUES"
                              "('alpha', 'ssh -t alpha setistart /usr/local/seti')"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db_exec(path, "DELETE FROM units"));
        int expected[QVHIST_DAYS] = {};
        for (const auto &[finished, back] : c.units) {
            ASSERT_TRUE(db_exec(path, "INSERT INTO units(client, started, finished, ended)"
                                      " VALUES(1, " +
                                          std::to_string(finished - 3600) + ", " +
                                          std::to_string(finished) + ", 'done')"));
            expected[QVHIST_DAYS - 1 - back]++;
        }
        wall_us = c.now * G_USEC_PER_SEC;
        qvhist_stats_t s = stats(a);
        for (int k = 0; k < QVHIST_DAYS; k++)
            EXPECT_EQ(s.per_day[k], expected[k]) << "day " << k - (QVHIST_DAYS - 1);
    }
}

} // namespace
