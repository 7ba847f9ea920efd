// The settings key file: values survive a reload, the file is replaced whole
// and private, and a file that cannot be written or read leaves the program
// on its defaults.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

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

    qvsettings_use_file(file.c_str()); // forget, read again from the file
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

// A folder where the file should be: the save fails (also for root), the
// value is kept for this run and the failure is said at level 4.
TEST_F(Settings, UnwritableFileReportedValueKeptForTheRun)
{
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
    EXPECT_EQ(qvsettings_set_int("list", "sort-column", 2), 30U);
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
    EXPECT_NE(read_file(file).find("show-times=false"), std::string::npos);
}

} // namespace
