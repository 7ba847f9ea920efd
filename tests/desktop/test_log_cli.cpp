// `quorvane --log` over prepared log files: every entry oldest first across
// the rotated files, with its client; --client, --level and -n; the exit
// statuses; --follow from the last entries on.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/desktop.h"
#include "file_text.h"

namespace
{

struct result {
    // Starts at -1, which matches neither 0 nor 2, the statuses the tests expect.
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
        // The expected lines spell out times in UTC, for example 1797429600 as 14:00:00. Without a
        // fixed zone they would depend on the machine; tzset makes the C library take up the new
        // value, and the forked child of LogFollow inherits it.
        setenv("TZ", "UTC", 1);
        tzset();
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/qvlogcli-XXXXXX";
        dir = mkdtemp(tmpl);
        const std::string path = qvlogfile_path(dir.c_str());
        // The rotated file holds the older entry, which must come out first. Its client is -1 with
        // no name, which prints as plain "quorvane" without an index. The "#start" and "#end"
        // lines must not appear in the output.
        write_file(path + ".1",
                   "#start\t2026-12-16T10:00:00+00:00\t7\n" +
                       qvlogfile_format(1797415200, QV_LVL_INFO, -1, nullptr, "older file") +
                       "#end\t2026-12-16T10:00:05+00:00\t7\n");
        // The texts are chosen for their awkward bytes: a tab that must survive, a newline that
        // splits one entry over two printed lines, and an escape byte that must come out as "?".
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

    // Calls the command in this process and collects what it wrote. The arguments are taken by
    // value because argv needs writable strings.
    result run(std::vector<std::string> args)
    {
        // Inserted at the front in reverse order, so {"-n", "2"} becomes quorvane --log -n 2.
        args.insert(args.begin(), "--log");
        args.insert(args.begin(), "quorvane");
        std::vector<char *> argv;
        argv.reserve(args.size());
        // The pointers refer to the strings inside args, so args must not change after this loop.
        for (std::string &a : args)
            argv.push_back(a.data());
        FILE *out = tmpfile();
        FILE *err = tmpfile();
        result r;
        r.status =
            qvcli_log_main(static_cast<int>(argv.size()), argv.data(), out, err, dir.c_str());
        std::stringstream ss(read_stream(out));
        // Splits at newlines, so r.lines counts printed lines and not entries: the "two\nlines"
        // entry gives two elements.
        for (std::string l; std::getline(ss, l);)
            r.lines.push_back(l);
        r.err = read_stream(err);
        return r;
    }
};

TEST_F(LogCli, EveryEntryOldestFirstWithItsClient)
{
    const result r = run({});
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> want = {
        "2026-12-16 10:00:00 info   quorvane: older file",
        "2026-12-16 14:00:00 warn   alpha[0]: alpha crashed\tbadly",
        "2026-12-16 14:00:01 error  beta[1]: beta failed",
        "2026-12-16 14:00:02 info   beta[1]: two",
        "lines?[31m", // no escape sequence reaches the terminal
    };
    EXPECT_EQ(r.lines, want);
}

// The filters and -n, alone and together: the last N of the entries the
// filters pass, across the rotated files.
TEST_F(LogCli, ClientLevelAndLastEntries)
{
    const std::string alpha = "2026-12-16 14:00:00 warn   alpha[0]: alpha crashed\tbadly";
    const std::string beta = "2026-12-16 14:00:01 error  beta[1]: beta failed";
    const std::string two = "2026-12-16 14:00:02 info   beta[1]: two";
    const std::string older = "2026-12-16 10:00:00 info   quorvane: older file";
    // A client can be given by name or by index. -n counts entries after filtering, not lines: "-n
    // 2" yields three lines because the last entry spans two, and "-n1" with warnings yields beta,
    // although a later info entry exists.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> want;
    } cases[] = {
        {{"--client", "beta"}, {beta, two, "lines?[31m"}},
        {{"--client=0"}, {alpha}},
        {{"--client", "1", "--level", "errors"}, {beta}},
        {{"--level", "warnings"}, {alpha, beta}},
        {{"--level=errors"}, {beta}},
        {{"-n", "2"}, {beta, two, "lines?[31m"}},
        {{"-n1", "--level", "warnings"}, {beta}},
        {{"--lines=3", "--client", "alpha"}, {alpha}},
        {{"--lines", "4"}, {older, alpha, beta, two, "lines?[31m"}},
        {{"--lines", "99"}, {older, alpha, beta, two, "lines?[31m"}},
        {{"-n", "0"}, {}},
    };
    for (const auto &c : cases) {
        const result r = run(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0] << " " << r.err;
        EXPECT_EQ(r.lines, c.want) << c.args[0];
    }
}

TEST_F(LogCli, BadArgumentsAndUnknownClients)
{
    // Each text is only a part of the message to look for; those about unknown clients stop before
    // the path, which differs on each run.
    const struct {
        std::vector<std::string> args;
        const char *said;
    } cases[] = {
        {{"--level", "loud"}, "--level needs all, warnings or errors"},
        {{"--client"}, "--client needs WHICH"},
        {{"--bogus"}, "unexpected argument '--bogus'"},
        {{"-n"}, "--lines needs a number of entries: 0 or more"},
        {{"-n", "-1"}, "--lines needs a number of entries"},
        {{"--lines=ten"}, "--lines needs a number of entries"},
        {{"-n3x"}, "--lines needs a number of entries"},
        // A client the log has never named is a bad argument, as --history says.
        {{"--client", "nobody"}, "no client 'nobody' in the log at "},
        {{"--client", "2"}, "no client '2' in the log at "},
        {{"-f", "--client", "gamma"}, "no client 'gamma' in the log at "},
        {{"--client", "\xff"}, "WHICH is not valid UTF-8"},
    };
    for (const auto &c : cases) {
        const result r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_TRUE(r.lines.empty()) << c.args[0];
    }
}

// With both the live and the rotated files removed, a plain run succeeds with no output, but
// naming a client is still an error, since no log names it.
TEST_F(LogCli, NoFileYetIsNothingToPrint)
{
    (void)system(("rm -f '" + dir + "'/quorvane.log*").c_str());
    const result r = run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.lines.empty());
    EXPECT_EQ(run({"--client", "alpha"}).status, 2);
}

// --follow in a process of its own, read through a pipe: it prints only the
// last entries of what is there (10 unless -n says), then each entry as it is
// appended, an unfinished line once it is complete.
class LogFollow : public LogCli
{
  protected:
    pid_t child = -1;
    int from_child = -1;
    // Bytes read from the pipe but not yet returned: possibly several lines, or the start of one.
    std::string pending;

    void start(std::vector<std::string> args)
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            args.insert(args.begin(), "--log");
            args.insert(args.begin(), "quorvane");
            std::vector<char *> argv;
            argv.reserve(args.size());
            for (std::string &a : args)
                argv.push_back(a.data());
            FILE *out = fdopen(fds[1], "w");
            // _exit leaves without running exit handlers or flushing the stdio buffers copied from
            // the test process, so the parent's test output is not written twice.
            _exit(qvcli_log_main(static_cast<int>(argv.size()), argv.data(), out, stderr,
                                 dir.c_str()));
        }
        // While the parent held a write end, read could never report end of file, and a child that
        // died early would cost next_line its full wait.
        close(fds[1]);
        from_child = fds[0];
    }
    void TearDown() override
    {
        // The child follows until killed, and is reaped before the directory goes. The check
        // matters: kill with -1 would signal every process it may.
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        if (from_child >= 0)
            close(from_child);
        LogCli::TearDown();
    }
    // The next line the child prints; "" when none comes for a long while.
    std::string next_line()
    {
        // Serves buffered lines first, since one read can bring several, and goes to the pipe only
        // when no full line is left. The 20 second limit applies to each wait, not to the whole
        // call.
        for (;;) {
            const size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return line;
            }
            pollfd p{from_child, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0)
                return "";
            char buf[4096];
            const ssize_t n = read(from_child, buf, sizeof buf);
            if (n <= 0)
                return "";
            pending.append(buf, static_cast<size_t>(n));
        }
    }
    void append(const std::string &text)
    {
        FILE *f = fopen(qvlogfile_path(dir.c_str()).c_str(), "a");
        ASSERT_NE(f, nullptr);
        (void)fputs(text.c_str(), f);
        (void)fclose(f);
    }
};

TEST_F(LogFollow, LastEntriesThenWhatIsAppended)
{
    start({"-f", "-n", "1"});
    EXPECT_EQ(next_line(), "2026-12-16 14:00:02 info   beta[1]: two");
    EXPECT_EQ(next_line(), "lines?[31m");
    const std::string line = qvlogfile_format(1797429700, QV_LVL_ERROR, 0, "alpha", "later");
    // Had the half line been printed early, the next_line below would return something other than
    // the whole entry.
    append(line.substr(0, 10)); // half a line: nothing yet
    g_usleep(500000);           // (time for a look or two at the half line)
    append(line.substr(10));
    EXPECT_EQ(next_line(), "2026-12-16 14:01:40 error  alpha[0]: later");
    EXPECT_TRUE(pending.empty());
}

TEST_F(LogFollow, TenByDefaultAndTheFilters)
{
    std::string many;
    // With the two beta entries of SetUp this makes 17 that pass the filter. The default of ten
    // leaves numbers 5 to 14, the first at 14:01:45.
    for (int i = 0; i < 15; i++)
        many += qvlogfile_format(1797429700 + i, QV_LVL_INFO, 1, "beta", std::to_string(i).c_str());
    append(many);
    start({"--follow", "--client", "beta"});
    for (int i = 5; i < 15; i++)
        EXPECT_EQ(next_line(), "2026-12-16 14:01:" + std::to_string(40 + i) +
                                   " info   beta[1]: " + std::to_string(i));
    // The alpha entry goes first, so if the filter let it through, next_line would return it
    // instead of beta's.
    append(qvlogfile_format(1797429800, QV_LVL_INFO, 0, "alpha", "not beta's") +
           qvlogfile_format(1797429801, QV_LVL_WARN, 1, "beta", "beta's"));
    EXPECT_EQ(next_line(), "2026-12-16 14:03:21 warn   beta[1]: beta's");
}

} // namespace
