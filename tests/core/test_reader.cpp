// The output reader: cutting chunks of output into lines (with lines that
// span chunks joined again), the 160-character and NUL cuts, the input
// watch's reads, errors and end of output, and the set that watches every
// client's master at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "output_fixture.h"

namespace
{

// Two clients; the splitter works on the second. Every line handed to the
// parser shows in the log as its tracing echo "got(1): <line>".
class ReaderTest : public OutputTest
{
  protected:
    ReaderTest() : OutputTest(31 | QV_LVL_DIAG) {}

    // Feeds the chunks in order; returns parse_buffer's result for each.
    std::vector<qv_rc> feed(const std::vector<std::string> &chunks)
    {
        std::vector<qv_rc> rcs;
        rcs.reserve(chunks.size());
        testing::internal::CaptureStdout();
        for (std::string chunk : chunks)
            rcs.push_back(parse_buffer(chunk.data(), static_cast<int>(chunk.size()), idx));
        testing::internal::GetCapturedStdout();
        return rcs;
    }

    // The lines the parser was given for client `who`, in order.
    static std::vector<std::string> parsed(int who)
    {
        std::string prefix = "got(" + std::to_string(who) + "): ";
        std::vector<std::string> out;
        for (const auto &c : qvrec_events)
            if (c.what == "log" && c.idx == QV_LVL_DIAG && c.text.rfind(prefix, 0) == 0)
                out.push_back(c.text.substr(prefix.size(), c.text.size() - prefix.size() - 1));
        return out;
    }

    // Messages other than the tracing echo.
    static std::vector<std::string> reports()
    {
        std::vector<std::string> out;
        for (const auto &c : qvrec_events)
            if (c.what == "log" && c.idx != QV_LVL_DIAG)
                out.push_back(c.text);
        return out;
    }
};

std::string operator""_b(const char *s, size_t n)
{
    return std::string(s, n); // keeps NUL bytes
}

struct split_case {
    const char *name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines; // given to the parser
    std::vector<qv_rc> rcs;         // parse_buffer's results
};

// Test names and failures show the case's name, not its bytes.
void PrintTo(const split_case &c, std::ostream *os)
{
    *os << c.name;
}

const std::string a200(200, 'a');
const std::string a160(160, 'a');

const split_case split_cases[] = {
    {"CrLfLinesAndALoneCr", {"abc\r\n\r\ndef\r\n"}, {"abc\r", "\r", "def\r"}, {0}},
    {"EmptyLinesGiveNothing", {"\n\n\n"}, {}, {0}},
    {"EmptyChunk", {""}, {}, {0}},
    {"LineSplitOverTwoReadsIsJoined", {"abc\ndef", "ghi\n"}, {"abc", "defghi"}, {1, 0}},
    {"LineSplitOverManyReads",
     {"Ver", "", "sion: ", "3.03", "\r", "\n"},
     {"Version: 3.03\r"},
     {1, 1, 1, 1, 1, 0}},
    {"NewlineAloneEndsTheKeptLine", {"abc", "\n", "\n"}, {"abc"}, {1, 0, 0}},
    {"LongLineCutTo160", {a200 + "\nnext\n"}, {a160, "next"}, {0}},
    {"LongLineCutAcrossReads",
     {std::string(100, 'a'), std::string(100, 'a'), "b\nnext\n"},
     {a160, "next"},
     {1, 1, 0}},
    {"Exactly160Kept", {a160 + "\n"}, {a160}, {0}},
    {"NulEndsTheLine", {"ab\0cd\nef\n"_b}, {"ab", "ef"}, {0}},
    {"NulInAnEarlierRead", {"ab\0c"_b, "d\nef\n"}, {"ab", "ef"}, {1, 0}},
    {"NulFirstGivesAnEmptyLine", {"\0x\n"_b}, {""}, {0}},
};

class SplitCases : public ReaderTest, public ::testing::WithParamInterface<split_case>
{
};

TEST_P(SplitCases, LinesReachTheParserWhole)
{
    const split_case &c = GetParam();
    EXPECT_EQ(feed(c.chunks), c.rcs);
    EXPECT_EQ(parsed(idx), c.lines);
    EXPECT_EQ(reports().size(), 0U); // no message about kept text
    EXPECT_EQ(parsed(0), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Splitter, SplitCases, ::testing::ValuesIn(split_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReaderTest, ChunkIsNotChanged)
{
    std::string chunk = "Version: 3.03\r\nPlatform: x\r\n45";
    std::string copy = chunk;
    feed({});
    parse_buffer(chunk.data(), static_cast<int>(chunk.size()), idx);
    EXPECT_EQ(chunk, copy);
}

TEST_F(ReaderTest, KeptLinesBelongToTheirClient)
{
    int other = 0;
    std::string a = "Version: 1.";
    std::string b = "Version: 2.";
    parse_buffer(a.data(), static_cast<int>(a.size()), idx);
    parse_buffer(b.data(), static_cast<int>(b.size()), other);
    std::string end = "5\n";
    parse_buffer(end.data(), 2, idx);
    parse_buffer(end.data(), 2, other);
    EXPECT_STREQ(qv_client_list[idx].version, "1.5");
    EXPECT_STREQ(qv_client_list[other].version, "2.5");
}

TEST_F(ReaderTest, ResetForgetsTheKeptLine)
{
    feed({"Version: 1."});
    parse_reset(&qv_client_list[idx]);
    feed({"Platform: x\n"});
    EXPECT_EQ(parsed(idx), std::vector<std::string>{"Platform: x"});
}

// The last line that said something stays readable after the output ends:
// the reason a client stopped (ssh's refusal, a crash message).
TEST_F(ReaderTest, LastLineIsTheLastNonEmptyLineCutAtItsCr)
{
    const char *last = qv_client_list[idx].last_line;
    EXPECT_STREQ(last, "");
    feed({"Permission denied (publickey).\r\n\r\n", "Connection", " closed.\r\n", "\r\n\n"});
    EXPECT_STREQ(last, "Connection closed.");
    feed({"half a line"}); // not complete yet
    EXPECT_STREQ(last, "Connection closed.");
    feed({"\n", a200 + "\n"});
    EXPECT_EQ(std::string(last), a160);
    feed({"ab\0cd\r\n"_b});
    EXPECT_STREQ(last, "ab");
    EXPECT_STREQ(qv_client_list[0].last_line, "");
    parse_reset(&qv_client_list[idx]);
    EXPECT_STREQ(last, "");
    feed({"crashed"});
    parse_flush(idx);
    EXPECT_STREQ(last, "crashed");
}

TEST_F(ReaderTest, BadIndexIsRefused)
{
    char chunk[] = "Version: 9\n";
    EXPECT_EQ(parse_buffer(chunk, 11, 7), QV_RC_BAD_INDEX);
    EXPECT_EQ(reports(), std::vector<std::string>{"parse_buffer() BAD INDEX! (7)\n"});
}

// A pipe stands in for the pseudo-terminal master.
class WatchTest : public ReaderTest
{
  protected:
    int fds[2] = {-1, -1};

    void SetUp() override
    {
        ReaderTest::SetUp();
        ASSERT_EQ(pipe(fds), 0);
    }

    void TearDown() override
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
        ReaderTest::TearDown();
    }

    void put(const std::string &s)
    {
        ASSERT_EQ(write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }

    gboolean wake(unsigned serial)
    {
        return input_callback(fds[0], G_IO_IN, GUINT_TO_POINTER(serial));
    }
};

TEST_F(WatchTest, OneReadOfAtMostTheReadSizePerWakeUp)
{
    const size_t count = QVPARSE_READ_MAX / 10 + 200; // more than one read takes
    std::string lines;
    for (size_t i = 0; i < count; i++)
        lines += "123456789\n";
    put(lines);
    EXPECT_TRUE(wake(qv_client_list[idx].serial));
    EXPECT_EQ(parsed(idx).size(), QVPARSE_READ_MAX / 10U);
    EXPECT_EQ(child_of(&qv_client_list[idx]).partial_len, QVPARSE_READ_MAX % 10);
    while (parsed(idx).size() < count)
        ASSERT_TRUE(wake(qv_client_list[idx].serial));
    EXPECT_EQ(parsed(idx), std::vector<std::string>(count, "123456789"));
}

// Removing an earlier client moves this one down a slot; its output, and the
// half line it had sent, follow it.
TEST_F(WatchTest, OutputFollowsTheClientAcrossARemoval)
{
    int third = -1;
    ASSERT_EQ(qv_client_new(&third), QV_RC_OK);
    unsigned serial = qv_client_list[idx].serial;
    put("Version: 3.");
    EXPECT_TRUE(wake(serial));
    ASSERT_EQ(qv_client_del(0), QV_RC_OK);
    put("03\r\nSource: x\r\n");
    EXPECT_TRUE(wake(serial));
    EXPECT_STREQ(qv_client_list[0].version, "3.03");
    EXPECT_STREQ(qv_client_list[0].source, "x");
    EXPECT_EQ(qv_client_list[1].version, nullptr);
    EXPECT_EQ(child_of(&qv_client_list[1]).partial_len, 0);
}

TEST_F(WatchTest, GoneClientEndsTheWatch)
{
    unsigned serial = qv_client_list[idx].serial;
    ASSERT_EQ(qv_client_del(idx), QV_RC_OK);
    put("Version: 3.03\n");
    EXPECT_FALSE(wake(serial));
    EXPECT_EQ(qv_client_list[0].version, nullptr);
}

TEST_F(WatchTest, FailedReadIsReportedAndTheWatchKept)
{
    close(fds[0]);
    int bad = fds[0];
    fds[0] = -1;
    EXPECT_TRUE(input_callback(bad, G_IO_IN, GUINT_TO_POINTER(qv_client_list[idx].serial)));
    EXPECT_EQ(reports(),
              std::vector<std::string>{"read() failed with rc=" + std::to_string(EBADF) + "\n"});
    EXPECT_EQ(parsed(idx), std::vector<std::string>{});
}

TEST_F(WatchTest, EndOfOutputParsesTheLastUnfinishedLine)
{
    unsigned serial = qv_client_list[idx].serial;
    close(fds[1]);
    fds[1] = -1;
    EXPECT_TRUE(wake(serial)); // nothing kept: nothing happens
    EXPECT_EQ(qvrec_events.size(), 0U);

    ASSERT_EQ(pipe(fds), 0);
    put("Done with work unit.\r\nVersion: 3.03");
    EXPECT_TRUE(wake(serial));
    close(fds[1]);
    fds[1] = -1;
    EXPECT_TRUE(wake(serial));
    EXPECT_EQ(parsed(idx), (std::vector<std::string>{"Done with work unit.\r", "Version: 3.03"}));
    EXPECT_STREQ(qv_client_list[idx].version, "3.03");
    EXPECT_TRUE(wake(serial)); // once only
    EXPECT_EQ(parsed(idx).size(), 2U);
}

TEST_F(WatchTest, UnrecognisedLineReportGoesToStandardOutput)
{
    put("Version: 1\nfrobnicating\n");
    testing::internal::CaptureStdout();
    wake(qv_client_list[idx].serial);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("input: got weird string: `frobnicating'\n", 0), 0U) << out;
    EXPECT_EQ(out.find("Version"), std::string::npos);
}

// The watches' set: every master is read through one main-loop source.
class SetTest : public ReaderTest
{
  protected:
    int a[2] = {-1, -1}; // client 0's "master" (a pipe: its read end)
    int b[2] = {-1, -1}; // client 1's

    void SetUp() override
    {
        ReaderTest::SetUp();
        ASSERT_EQ(pipe(a), 0);
        ASSERT_EQ(pipe(b), 0);
    }

    void TearDown() override
    {
        qvpty_unwatch(a[0], 0);
        qvpty_unwatch(b[0], 0);
        qv_unlisten(unwatch_other, this);
        for (int fd : {a[0], a[1], b[0], b[1]})
            if (fd >= 0)
                close(fd);
        ReaderTest::TearDown();
    }

    static void put(int fd, const std::string &s)
    {
        ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }

    // Runs the main loop without waiting until `done`, or gives up.
    template <typename F>
    static bool iterate_until(F done)
    {
        for (int i = 0; i < 200 && !done(); i++)
            if (!g_main_context_iteration(nullptr, FALSE))
                g_usleep(5000);
        return done();
    }

    static int open_fds()
    {
        GDir *dir = g_dir_open("/proc/self/fd", 0, nullptr);
        int n = 0;
        while (g_dir_read_name(dir) != nullptr)
            n++;
        g_dir_close(dir);
        return n;
    }

    // The first client whose output arrives ends the other one's watch and
    // closes its master, as a removal does.
    static void unwatch_other(const qv_event_t &ev, void *data)
    {
        auto *t = static_cast<SetTest *>(data);
        if (ev.kind != QV_EV_OUTPUT)
            return;
        int *other = ev.idx == 0 ? t->b : t->a;
        if (other[0] < 0)
            return;
        qvpty_unwatch(other[0], qv_client_list[ev.idx == 0 ? 1 : 0].serial);
        close(other[0]);
        other[0] = -1;
    }
};

TEST_F(SetTest, EachMasterIsReadIntoItsClientAndTheSetClosesWithItsLastWatch)
{
    g_main_context_iteration(nullptr, FALSE); // the loop's own descriptor made
    const int fds = open_fds();
    qvpty_watch(a[0], qv_client_list[0].serial);
    qvpty_watch(b[0], qv_client_list[1].serial);
    EXPECT_EQ(qvpty_watch_count(), 2);
    put(a[1], "Version: 1.0\n");
    put(b[1], "Version: 2.0\nPlatform: x\n");
    ASSERT_TRUE(iterate_until([] { return parsed(0).size() + parsed(1).size() == 3; }));
    EXPECT_STREQ(qv_client_list[0].version, "1.0");
    EXPECT_STREQ(qv_client_list[1].version, "2.0");
    EXPECT_STREQ(qv_client_list[1].platform, "x");
    qvpty_unwatch(a[0], qv_client_list[1].serial); // another client's: not this watch
    EXPECT_EQ(qvpty_watch_count(), 2);
    qvpty_unwatch(a[0], qv_client_list[0].serial);
    put(a[1], "Version: 1.1\n");
    put(b[1], "Version: 2.1\n");
    ASSERT_TRUE(iterate_until([] { return parsed(1).size() == 3; }));
    EXPECT_STREQ(qv_client_list[0].version, "1.0"); // no longer watched
    qvpty_unwatch(b[0], qv_client_list[1].serial);
    EXPECT_EQ(qvpty_watch_count(), 0);
    EXPECT_EQ(open_fds(), fds); // the set's own descriptor is closed
    EXPECT_EQ(reports(), std::vector<std::string>{});
}

// Both masters are ready in the same dispatch; the first read ends the other
// watch, whose ready event must then be passed over, not read.
TEST_F(SetTest, AMasterUnwatchedDuringADispatchIsNotRead)
{
    qv_listen(QV_STAGE_SHOW, unwatch_other, this);
    qvpty_watch(a[0], qv_client_list[0].serial);
    qvpty_watch(b[0], qv_client_list[1].serial);
    put(a[1], "Version: 1.0\n");
    put(b[1], "Version: 2.0\n");
    ASSERT_TRUE(iterate_until([] { return parsed(0).size() + parsed(1).size() >= 1; }));
    iterate_until([] { return false; });
    EXPECT_EQ(parsed(0).size() + parsed(1).size(), 1U);
    EXPECT_EQ(qvpty_watch_count(), 1);
    EXPECT_EQ(reports(), std::vector<std::string>{}); // no read of a closed descriptor
}

// A listener that runs the main loop while a chunk is being parsed: that
// loop reads no other chunk meanwhile, and once the chunk is through, the
// output that waited is read as usual.
TEST_F(SetTest, ALoopRunFromAListenerReadsNothingUntilTheChunkIsThrough)
{
    static size_t parsed_inside = 0;
    static int nested = 0;
    struct nest {
        static void listener(const qv_event_t &ev, void * /*data*/)
        {
            if (ev.kind != QV_EV_OUTPUT || nested++ > 0)
                return;
            const size_t before = parsed(0).size() + parsed(1).size();
            for (int i = 0; i < 5; i++)
                g_main_context_iteration(nullptr, FALSE);
            parsed_inside = parsed(0).size() + parsed(1).size() - before;
        }
    };
    nested = 0;
    qv_listen(QV_STAGE_SHOW, nest::listener, nullptr);
    qvpty_watch(a[0], qv_client_list[0].serial);
    qvpty_watch(b[0], qv_client_list[1].serial);
    put(a[1], "Version: 1.0\n");
    put(b[1], "Version: 2.0\n");
    const bool both = iterate_until([] { return parsed(0).size() + parsed(1).size() == 2; });
    qv_unlisten(nest::listener, nullptr);
    ASSERT_TRUE(both);
    EXPECT_EQ(parsed_inside, 0U);
    put(a[1], "Version: 1.1\n"); // the set is in the loop's poll again
    EXPECT_TRUE(iterate_until([] { return parsed(0).size() == 2; }));
}

TEST_F(SetTest, TheWatchOfAGoneClientEnds)
{
    const unsigned serial = qv_client_list[idx].serial;
    qvpty_watch(b[0], serial);
    ASSERT_EQ(qv_client_del(idx), QV_RC_OK);
    put(b[1], "Version: 2.0\n");
    EXPECT_TRUE(iterate_until([] { return qvpty_watch_count() == 0; }));
    EXPECT_EQ(qv_client_list[0].version, nullptr);
}

// The changes a chunk makes: the facts and records stages hear each one, the
// listeners that show one per client, with every field; any other event is
// told in its place, after what was gathered before it.
class GatherTest : public OutputTest
{
  protected:
    GatherTest() : OutputTest(31) {}

    struct heard {
        qv_event_kind kind;
        int idx;
        unsigned fields;
        bool operator==(const heard &o) const
        {
            return kind == o.kind && idx == o.idx && fields == o.fields;
        }
    };
    static std::vector<heard> records;
    static std::vector<heard> shows;

    static void hear(const qv_event_t &ev, void *data)
    {
        static_cast<std::vector<heard> *>(data)->push_back({ev.kind, ev.idx, ev.fields});
    }

    void SetUp() override
    {
        OutputTest::SetUp();
        records.clear();
        shows.clear();
        qv_listen(QV_STAGE_RECORD, hear, &records);
        qv_listen(QV_STAGE_SHOW, hear, &shows);
    }

    void TearDown() override
    {
        qv_unlisten(hear, &records);
        qv_unlisten(hear, &shows);
        OutputTest::TearDown();
    }
};
std::vector<GatherTest::heard> GatherTest::records;
std::vector<GatherTest::heard> GatherTest::shows;

TEST_F(GatherTest, AChunksChangesAreShownOnceInTheirOrder)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string chunk =
        "Version: 3.03\nPlatform: x\nTotal CPU time: 12.5 hours\n45.5% done\n";
    ASSERT_EQ(write(fds[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(input_callback(fds[0], G_IO_IN, GUINT_TO_POINTER(qv_client_list[idx].serial)));
    testing::internal::GetCapturedStdout();
    close(fds[0]);
    close(fds[1]);
    const heard output{QV_EV_OUTPUT, idx, 0};
    const heard totals{QV_EV_TOTALS, idx, 0};
    const heard log{QV_EV_LOG, idx, 0};
    const heard completed{QV_EV_CLIENT_CHANGED, idx, QV_F_COMPLETED};
    EXPECT_EQ(records, (std::vector<heard>{output,
                                           {QV_EV_CLIENT_CHANGED, idx, QV_F_VERSION},
                                           {QV_EV_CLIENT_CHANGED, idx, QV_F_PLATFORM},
                                           {QV_EV_CLIENT_CHANGED, idx, QV_F_CPU_TIME},
                                           totals,
                                           log,
                                           log,
                                           completed}));
    EXPECT_EQ(shows, (std::vector<heard>{
                         output,
                         {QV_EV_CLIENT_CHANGED, idx, QV_F_VERSION | QV_F_PLATFORM | QV_F_CPU_TIME},
                         totals,
                         log,
                         log,
                         completed}));
}

// A client inserted before a gathered change moves it: the change is shown
// for its slot then, before the insertion.
TEST_F(GatherTest, AGatheredChangeNamesItsClientsSlotWhenShown)
{
    qv_gather_begin();
    qv_client_set_version(idx, "3.03");
    int added = -1;
    ASSERT_EQ(qv_client_new_at(0, &added), QV_RC_OK);
    qv_emit_client(QV_EV_CLIENT_ADDED, added); // as the add action tells it
    qv_gather_end();
    ASSERT_GE(shows.size(), 2U);
    EXPECT_EQ(shows[0], (heard{QV_EV_CLIENT_CHANGED, idx + 1, QV_F_VERSION}));
    EXPECT_EQ(shows[1].kind, QV_EV_CLIENT_ADDED);
}

} // namespace
