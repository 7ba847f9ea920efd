// Diagnostics (mask, destination, cut) and the start-up globals and usage text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recorder.h"

namespace
{

// A fresh diagnostics channel: no mask taken yet, no window.
class Dbg : public ::testing::Test
{
  protected:
    // The globals and the mask outlive a test, so each one starts from 31 (1+2+4+8+16), no window
    // and an untaken mask. A test that wants another mask must set setdbgflags before its first
    // dbg call, since that call fixes the mask until the next reset.
    void SetUp() override
    {
        setdbgflags = 31;
        qvlog_attached = 0;
        qvutil_reset_mask();
        qvrec_reset();
    }
    void TearDown() override
    {
        // Put back for the tests outside this fixture too: Globals expects qvlog_attached to be 0.
        setdbgflags = 31;
        qvlog_attached = 0;
        qvutil_reset_mask();
    }
    // What dbg printed on standard output while running `f`.
    template <typename F>
    std::string stdout_of(F f)
    {
        ::testing::internal::CaptureStdout();
        f();
        return ::testing::internal::GetCapturedStdout();
    }
};

// Without a window the level's name goes in front of each message, and the recorder gets nothing.
TEST_F(Dbg, BeforeWindowPrefixedOnStandardOutput)
{
    std::string out = stdout_of([] {
        dbg(QV_LVL_ERROR, "Couldn't open %s! (errno=%d [%s])\n", "/x/.quorvanerc", 2,
            "No such file or directory");
        dbg(QV_LVL_INFO, "two %d\n", 2);
    });
    EXPECT_EQ(out, "DBG(error): Couldn't open /x/.quorvanerc! (errno=2 [No such file or "
                   "directory])\nDBG(info): two 2\n");
    EXPECT_TRUE(qvrec_events.empty());
}

// With a window the pane receives the level as a number beside the text, so no prefix is added and
// standard output stays empty.
TEST_F(Dbg, AfterWindowTextAloneToLogPane)
{
    qvlog_attached = 1;
    std::string out = stdout_of([] { dbg(QV_LVL_WARN, "a %s\n", "b"); });
    EXPECT_EQ(out, "");
    std::vector<qvrec_event> expected = {{"log", QV_LVL_WARN, "a b\n"}};
    EXPECT_EQ(qvrec_events, expected);
}

// The default mask shows levels 1 to 16 only; -g adds 32; 64 never shows.
TEST_F(Dbg, DefaultMaskDropsDiagAndDump)
{
    qvlog_attached = 1;
    // 31 has a bit for each of 1, 2, 4, 8 and 16; 32 and 64 have none in it.
    for (int level : {1, 2, 4, 8, 16, 32, 64})
        dbg(level, "%d\n", level);
    EXPECT_EQ(qvrec_log(), (std::vector<std::string>{"1\n", "2\n", "4\n", "8\n", "16\n"}));
}

TEST_F(Dbg, DashGAddsDiagButNeverDump)
{
    qvlog_attached = 1;
    // Set before the first message, so the mask taken does hold both bits; <dump> is dropped all
    // the same.
    setdbgflags = 31 | QV_LVL_DIAG | QV_LVL_DUMP; // even if someone asked for <dump>
    dbg(QV_LVL_DIAG, "diag\n");
    dbg(QV_LVL_DUMP, "dump\n");
    EXPECT_EQ(qvrec_log(), std::vector<std::string>{"diag\n"});
}

// The mask is copied at the first message and kept for the run.
TEST_F(Dbg, MaskTakenAtFirstCall)
{
    qvlog_attached = 1;
    dbg(QV_LVL_INFO, "first\n");
    // Too late because "first" has already fixed the mask at 31.
    setdbgflags |= QV_LVL_DIAG;
    dbg(QV_LVL_DIAG, "too late\n");
    EXPECT_EQ(qvrec_log(), std::vector<std::string>{"first\n"});
}

// A message is cut to its first 1022 characters, wherever it goes.
TEST_F(Dbg, LongMessageCutTo1022)
{
    std::string long_text(2000, 'm');
    // The text is 2001 characters with its newline, so the cut takes the newline as well. The
    // prefix is not counted: 11 characters of it stand before the 1022.
    std::string out = stdout_of([&] { dbg(QV_LVL_INFO, "%s\n", long_text.c_str()); });
    EXPECT_EQ(out, "DBG(info): " + std::string(1022, 'm'));
    qvlog_attached = 1;
    dbg(QV_LVL_INFO, "%s\n", long_text.c_str());
    // 1021 letters and the newline make 1022, so the newline survives.
    dbg(QV_LVL_INFO, "%s\n", std::string(1021, 'k').c_str()); // fits exactly
    EXPECT_EQ(qvrec_log(),
              (std::vector<std::string>{std::string(1022, 'm'), std::string(1021, 'k') + "\n"}));
}

// Combined bits such as 3 (1+2) or 63 get no name, nor do 0, negative values or bits above 64.
TEST(Levelstr, NamesSingleBitsOnly)
{
    const std::pair<int, const char *> cases[] = {
        {1, "cute"},    {2, "info"},      {4, "warn"},     {8, "error"},
        {16, "fatal"},  {32, "-diag-"},   {64, "<dump>"},  {0, "UNKNOWN"},
        {3, "UNKNOWN"}, {128, "UNKNOWN"}, {-1, "UNKNOWN"}, {63, "UNKNOWN"},
    };
    for (auto [level, name] : cases)
        EXPECT_STREQ(levelstr(level), name) << level;
}

TEST(Globals, StartValuesAndDefaults)
{
    EXPECT_EQ(qvlog_attached, 0);
    EXPECT_EQ(total_complete, 0);
    EXPECT_EQ(total_cpu, 0.0F);
    // Values other than the defaults go in first, so that the checks below show them being
    // overwritten: 5 becomes 0 and 1 becomes 130.
    qvrc_set_layout("window_width", 5);
    qvrc_set_layout("hostname_column_width", 1);
    qvmain_default_globals();
    EXPECT_EQ(qvrc_layout("hostname_column_width"), 130);
    EXPECT_EQ(qvrc_layout("account_column_width"), 150);
    EXPECT_EQ(qvrc_layout("state_column_width"), 80);
    EXPECT_EQ(qvrc_layout("units_column_width"), 50);
    EXPECT_EQ(qvrc_layout("complete_column_width"), 50);
    EXPECT_EQ(qvrc_layout("window_width"), 0);
    EXPECT_EQ(qvrc_layout("window_height"), 0);
}

TEST(Usage, PrintsTextOnStandardOutput)
{
    ::testing::internal::CaptureStdout();
    print_usage();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Usage: quorvane [-g]\n          -g : turn on debug diagnostics\n"
              "\n(that's it for now :)\n\n");
}

} // namespace
