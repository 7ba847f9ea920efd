// Pseudo-terminal pairs: the BSD-style search over fake device files, and the
// system pair the program falls back on.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fd_count.h"
#include "recorder.h"

namespace
{

// The file a descriptor was opened on, by its last path component.
std::string fd_name(int fd)
{
    char buf[4096];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    if (n < 0)
        return "?";
    buf[n] = '\0';
    return std::filesystem::path(buf).filename().string();
}

bool close_on_exec(FILE *f)
{
    return (fcntl(fileno(f), F_GETFD) & FD_CLOEXEC) != 0;
}

int access_mode(FILE *f)
{
    return fcntl(fileno(f), F_GETFL) & O_ACCMODE;
}

// A temporary device folder. Candidates that must fail to open do so even
// for root: a missing name, a dangling symlink, or (for a slave, opened
// write-only) a directory.
class FakeDevices : public ::testing::Test
{
  protected:
    std::string dir;
    qvproc_child rec{};

    void SetUp() override
    {
        char tmpl[] = "/tmp/qvpty-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        pty_dev_dir = dir.c_str();
        pty_system_fallback = 0;
    }
    void TearDown() override
    {
        pty_close(&rec);
        std::filesystem::remove_all(dir);
        pty_dev_dir = "/dev";
        pty_system_fallback = 1;
    }
    void file(const std::string &name)
    {
        FILE *f = fopen((dir + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fclose(f), 0);
    }
    void directory(const std::string &name)
    {
        ASSERT_EQ(mkdir((dir + "/" + name).c_str(), 0755), 0);
    }
    void dangling(const std::string &name)
    {
        ASSERT_EQ(symlink("/nonexistent/qv-device", (dir + "/" + name).c_str()), 0);
    }
    void pair(const std::string &suffix)
    {
        file("pty" + suffix);
        file("tty" + suffix);
    }
};

struct SearchCase {
    const char *what;
    std::vector<std::string> pairs;    // master and slave both usable
    std::vector<std::string> masters;  // master only, slave missing
    std::vector<std::string> dir_tty;  // master usable, slave a directory
    std::vector<std::string> dead_pty; // master a dangling symlink
    const char *chosen;                // suffix of the expected pair, or null
};

const SearchCase search_cases[] = {
    {"first free pair", {"p0", "p1"}, {}, {}, {}, "p0"},
    {"busy first master", {"p1", "p2"}, {}, {}, {"p0"}, "p1"},
    {"whole letter p busy",
     {"q0", "q1"},
     {},
     {},
     {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9"},
     "q0"},
    {"master without slave is skipped", {"p1"}, {"p0"}, {}, {}, "p1"},
    {"slave that will not open is skipped", {"p1"}, {}, {"p0"}, {}, "p1"},
    {"order is letter by letter, digit by digit", {"r0", "q9", "s5"}, {}, {}, {}, "q9"},
    {"last candidate", {"s9"}, {"p0", "r7"}, {}, {}, "s9"},
    {"only p..s and 0..9 are tried", {"t0", "pa", "o9"}, {}, {}, {}, nullptr},
    {"masters without a usable slave", {}, {"p0", "q3"}, {"p1"}, {}, nullptr},
    {"none at all", {}, {}, {}, {}, nullptr},
};

TEST_F(FakeDevices, SearchTakesTheFirstUsablePair)
{
    for (const SearchCase &c : search_cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
        for (const auto &s : c.pairs)
            pair(s);
        for (const auto &s : c.masters)
            file("pty" + s);
        for (const auto &s : c.dir_tty) {
            file("pty" + s);
            directory("tty" + s);
        }
        for (const auto &s : c.dead_pty)
            dangling("pty" + s);

        const int fds = count_open_fds();
        testing::internal::CaptureStdout();
        FILE *got = pty_alloc(&rec);
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.chosen == nullptr) {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(out, "pty_alloc() Can't allocate pseudotty!\n");
            EXPECT_EQ(count_open_fds(), fds); // every master opened was closed again
            continue;
        }
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got, rec.ptyfp);
        EXPECT_EQ(out, "");
        EXPECT_EQ(fd_name(fileno(rec.ptyfp)), std::string("pty") + c.chosen);
        EXPECT_EQ(fd_name(fileno(rec.ttyfp)), std::string("tty") + c.chosen);
        EXPECT_EQ(count_open_fds(), fds + 2);
        pty_close(&rec);
    }
}

TEST_F(FakeDevices, PairIsReadOnlyMasterReadWriteSlaveBothCloseOnExec)
{
    pair("p0");
    ASSERT_NE(pty_alloc(&rec), nullptr);
    EXPECT_EQ(access_mode(rec.ptyfp), O_RDONLY);
    EXPECT_EQ(access_mode(rec.ttyfp), O_RDWR);
    EXPECT_TRUE(close_on_exec(rec.ptyfp));
    EXPECT_TRUE(close_on_exec(rec.ttyfp));
}

TEST_F(FakeDevices, FailedSearchLeavesRecordAndDescriptorsAlone)
{
    // Every master opens, no slave does: 40 opens, 40 closes.
    for (char l = 'p'; l <= 's'; l++)
        for (char d = '0'; d <= '9'; d++) {
            file(std::string("pty") + l + d);
            directory(std::string("tty") + l + d);
        }
    FILE *keep_pty = fopen("/dev/null", "r");
    FILE *keep_tty = fopen("/dev/null", "w");
    rec.ptyfp = keep_pty;
    rec.ttyfp = keep_tty;
    const int fds = count_open_fds();

    testing::internal::CaptureStdout();
    EXPECT_EQ(pty_alloc(&rec), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "pty_alloc() Can't allocate pseudotty!\n");
    EXPECT_EQ(rec.ptyfp, keep_pty);
    EXPECT_EQ(rec.ttyfp, keep_tty);
    EXPECT_EQ(count_open_fds(), fds);
}

TEST_F(FakeDevices, CloseTwiceIsHarmless)
{
    pair("p0");
    const int fds = count_open_fds();
    ASSERT_NE(pty_alloc(&rec), nullptr);
    pty_close(&rec);
    EXPECT_EQ(rec.ptyfp, nullptr);
    EXPECT_EQ(rec.ttyfp, nullptr);
    pty_close(&rec);
    EXPECT_EQ(rec.ptyfp, nullptr);
    EXPECT_EQ(count_open_fds(), fds);
}

// With no BSD-style device, the system pair stands in: a real terminal.
TEST_F(FakeDevices, SystemPairWhenSearchFindsNone)
{
    pty_system_fallback = 1;
    const int fds = count_open_fds();
    ASSERT_NE(pty_alloc(&rec), nullptr);
    EXPECT_TRUE(isatty(fileno(rec.ttyfp)));
    EXPECT_EQ(access_mode(rec.ttyfp), O_RDWR);
    EXPECT_TRUE(close_on_exec(rec.ptyfp));
    EXPECT_TRUE(close_on_exec(rec.ttyfp));

    // What goes into the slave comes out of the master, line ends as a
    // terminal makes them.
    ASSERT_EQ(write(fileno(rec.ttyfp), "hello\n", 6), 6);
    char buf[32] = {};
    ssize_t n = read(fileno(rec.ptyfp), buf, sizeof buf - 1);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "hello\r\n");

    pty_close(&rec);
    EXPECT_EQ(count_open_fds(), fds);
}

} // namespace
