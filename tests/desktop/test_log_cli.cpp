// `quorvane --log` over prepared log files: every entry oldest first across
// the rotated files, as Save log… writes them; --client and --level; the
// exit statuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/desktop.h"
#include "file_text.h"

namespace
{

struct result {
    // Starts at a value that no test expects, so a status never filled in cannot pass for success.
    int status = -1;
    std::vector<std::string> lines;
    std::string err;
};

class LogCli : public ::testing::Test
{
  protected:
    std::string dir;

    void SetUp() override
    {
        // Entries are stored as seconds since the epoch but expected below as clock times, so the
        // zone has to be fixed; tzset makes the C library take up the change.
        setenv("TZ", "UTC", 1);
        tzset();
        char tmpl[] = "/tmp/qvlogcli-XXXXXX";
        dir = mkdtemp(tmpl);
        const std::string path = qvlogfile_path(dir.c_str());
        // The rotated file holds the earlier entry and must be printed first. Its #start and #end
        // lines mark a run and are not entries, so they must not appear in the output.
        write_file(path + ".1",
                   "#start\t2026-12-16T10:00:00+00:00\t7\n" +
                       qvlogfile_format(1797415200, QV_LVL_INFO, -1, nullptr, "older file") +
                       "#end\t2026-12-16T10:00:05+00:00\t7\n");
        // This file has no #end line, yet its three entries must still be read. The last one holds
        // a line break and an escape character to test how they are printed.
        write_file(
            path,
            "#start\t2026-12-16T14:00:00+00:00\t9\n" +
                qvlogfile_format(1797429600, QV_LVL_WARN, 0, "alpha", "alpha crashed\tbadly") +
                qvlogfile_format(1797429601, QV_LVL_ERROR, 1, "beta", "beta failed") +
                qvlogfile_format(1797429602, QV_LVL_INFO, 1, "beta", "two\nlines\x1b[31m"));
    }
    void TearDown() override
    {
        (void)system(("rm -rf '" + dir + "'").c_str());
    }

    result run(std::vector<std::string> args)
    {
        // Both inserts go to the front, so the program name, added last, ends up as argv[0] with
        // --log after it.
        args.insert(args.begin(), "--log");
        args.insert(args.begin(), "quorvane");
        // The pointers lead into the strings of args, which must not change from here on. No null
        // pointer ends the array, so argc alone bounds it.
        std::vector<char *> argv;
        argv.reserve(args.size());
        for (std::string &a : args)
            argv.push_back(a.data());
        FILE *out = tmpfile();
        FILE *err = tmpfile();
        result r;
        r.status =
            qvcli_log_main(static_cast<int>(argv.size()), argv.data(), out, err, dir.c_str());
        std::stringstream ss(read_stream(out));
        // Splitting is by printed line, not by entry: an entry with a line break in it counts as
        // two.
        for (std::string l; std::getline(ss, l);)
            r.lines.push_back(l);
        r.err = read_stream(err);
        return r;
    }
};

TEST_F(LogCli, EveryEntryOldestFirst)
{
    const result r = run({});
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> want = {
        "2026-12-16 10:00:00 info   older file",
        "2026-12-16 14:00:00 warn   alpha crashed\tbadly",
        "2026-12-16 14:00:01 error  beta failed",
        "2026-12-16 14:00:02 info   two",
        "lines?[31m", // no escape sequence reaches the terminal
    };
    // Four entries give five lines. The tab inside a message is kept, while the escape character
    // comes out as a question mark.
    EXPECT_EQ(r.lines, want);
}

TEST_F(LogCli, ClientAndLevel)
{
    // Two entries of beta, the second printed on two lines: 1 + 2 = 3.
    EXPECT_EQ(run({"--client", "beta"}).lines.size(), 3U);
    // No label is "0", so this matches the client index stored with the entry; the older entry,
    // with index -1, stays out.
    EXPECT_EQ(run({"--client=0"}).lines,
              std::vector<std::string>{"2026-12-16 14:00:00 warn   alpha crashed\tbadly"});
    // The level is a lower bound: warnings lets the warn and the error entry through, errors only
    // the latter.
    EXPECT_EQ(run({"--level", "warnings"}).lines.size(), 2U);
    EXPECT_EQ(run({"--level=errors"}).lines,
              std::vector<std::string>{"2026-12-16 14:00:01 error  beta failed"});
    EXPECT_TRUE(run({"--client", "nobody"}).lines.empty());
}

TEST_F(LogCli, BadArguments)
{
    result r = run({"--level", "loud"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--level needs all, warnings or errors"), std::string::npos);
    EXPECT_EQ(run({"--client"}).status, 2);
    EXPECT_EQ(run({"--bogus"}).status, 2);
}

TEST_F(LogCli, NoFileYetIsNothingToPrint)
{
    (void)system(("rm -f '" + dir + "'/quorvane.log*").c_str());
    // The folder still exists but holds no log, which counts as an empty log and not as a failure.
    const result r = run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.lines.empty());
}

} // namespace
