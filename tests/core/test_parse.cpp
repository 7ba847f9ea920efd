// The output parser: every message of the client, the order in which the
// messages are tried, numbers, the account, the totals and the report of
// unrecognised lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "output_fixture.h"

namespace
{

using fields = std::map<std::string, std::string>;

std::string text_or_null(const char *s)
{
    return s ? std::string(s) : std::string("<null>");
}

// Everything the parser may change, as texts, so that a case can say which
// fields it expects to change and check that nothing else did.
fields snapshot(int idx)
{
    const qv_client_t &c = qv_client_list[idx];
    return {
        {"account", text_or_null(c.account)},
        {"platform", text_or_null(c.platform)},
        {"version", text_or_null(c.version)},
        {"coords", text_or_null(c.coords)},
        {"recdate", text_or_null(c.recdate)},
        {"source", text_or_null(c.source)},
        {"basefreq", text_or_null(c.basefreq)},
        {"task", text_or_null(c.task)},
        {"state", std::to_string(c.state)},
        {"completed", std::to_string(c.completed)},
        {"dop_shift_rt", std::to_string(c.dop_shift_rt)},
        {"last_shift", std::to_string(c.last_shift)},
        {"fft_len", std::to_string(c.fft_len)},
        {"units_done", std::to_string(c.units_done)},
        {"total_complete", std::to_string(total_complete)},
        {"total_units", std::to_string(c.total_units)},
        {"total_cpu", std::to_string(total_cpu)},
        {"session_complete", std::to_string(session_complete)},
    };
}

const char bail_head[] = "input: got weird string: `";
const char bail_tail[] = " with a description of the circumstances\nthat led to it.  Thanks.\n\n";

// Two clients; the parser works on the second, so that a wrong index shows.
// Messages go to the double's log, the tracing level included.
class ParseTest : public OutputTest
{
  protected:
    ParseTest() : OutputTest(31 | QV_LVL_DIAG) {}

    void SetUp() override
    {
        OutputTest::SetUp();
        qv_client_list[idx].state = QV_STATE_NOT_RESPONDING; // so that a change shows
        qv_client_list[idx].completed = 7;
    }

    // Parses one line and returns what went to standard output.
    std::string parse(const std::string &line, qv_rc *rc = nullptr)
    {
        std::vector<char> buf(line.begin(), line.end());
        buf.push_back('\0');
        testing::internal::CaptureStdout();
        qv_rc r = parse_line(buf.data(), idx);
        if (rc)
            *rc = r;
        return testing::internal::GetCapturedStdout();
    }

    // The log messages other than the tracing echo, as "level:text".
    std::vector<std::string> reports()
    {
        std::vector<std::string> out;
        for (const auto &c : qvrec_events)
            if (c.what == "log" && c.idx != QV_LVL_DIAG)
                out.push_back(std::to_string(c.idx) + ":" + c.text);
        return out;
    }
};

bool is_bail_of(const std::string &out, const std::string &line)
{
    std::string head =
        bail_head + line + "'\nIf this came from the actual seti@home client, please send it to\n";
    return out.rfind(head, 0) == 0 && out.size() > head.size() + strlen(bail_tail) &&
           out.compare(out.size() - strlen(bail_tail), std::string::npos, bail_tail) == 0;
}

struct row_case {
    const char *line;
    fields changes;                   // the fields expected to change, with their new values
    std::vector<std::string> reports; // "level:text" messages expected
};

void PrintTo(const row_case &c, std::ostream *os)
{
    *os << "\"" << c.line << "\"";
}

const char another[] = "Another instance of SETI@home is running in this directory";

// One line for every message, in the order in which they are tried.
const row_case row_cases[] = {
    {"SETI@home client.", {}, {}},
    {"Platform: i686-pc-linux-gnu", {{"platform", "i686-pc-linux-gnu"}}, {}},
    {"Version: 3.03", {{"version", "3.03"}}, {}},
    {"Sending result - connecting to server.",
     {{"state", "2"}, {"task", "Sending result - connecting to server."}},
     {}},
    {"All data sent.", {{"state", "1"}}, {}},
    {"Sending data: 2 KB", {}, {}},
    {"Done with work unit.",
     {{"completed", std::to_string(100.0F)}, {"units_done", "1"}, {"session_complete", "1"}},
     {}},
    {"Logged in as Joe Bloggs (joe@example.org)", {{"account", "joe@example.org"}}, {}},
    {"Number of work units processed: 42", {{"total_complete", "42"}, {"total_units", "42"}}, {}},
    {"Total CPU time: 12.5 hours",
     {{"total_cpu", std::to_string(12.5F)}},
     {"2:(null) total units: 0, total cpu: 12.50 hours\n",
      "2:Total units processed in this quorvane session: 0\n"}},
    {"Found data file: resuming", {}, {}},
    {"Scanning checkpoint file.", {}, {}},
    {"Getting data - connecting to server.", {{"state", "2"}}, {}},
    {"Receiving data: 180 KB",
     {{"completed", std::to_string(50.0F)}, {"task", "Receiving data"}},
     {}},
    {"All data received.", {{"completed", std::to_string(0.0F)}, {"state", "1"}}, {}},
    {"Scanning data file", {}, {}},
    {"Scanning result header file.", {}, {}},
    {"Data Info:", {}, {}},
    {"Sky coordinates: 5.195 RA, -6.36 Dec", {{"coords", "5.195 RA, -6.36 Dec"}}, {}},
    {"Recorded on: 2452032.28782 (Wed May 02 18:54:28 2001)",
     {{"recdate", "2452032.28782 (Wed May 02 18:54:28 2001)"}},
     {}},
    {"Source: Arecibo Radio Observatory", {{"source", "Arecibo Radio Observatory"}}, {}},
    {"Base Frequency: 1.418675729 GHz", {{"basefreq", "1.418675729 GHz"}}, {}},
    {"Doing baseline smoothing.", {{"task", "Doing baseline smoothing."}}, {}},
    {"Starting work for Doppler shift rate -2.4446, FFT length 64",
     {{"dop_shift_rt", std::to_string(-2.4446F)}, {"fft_len", "64"}, {"task", "Working"}},
     {}},
    {"Doppler shifting data by 1.25", {{"last_shift", std::to_string(1.25F)}}, {}},
    {"Starting Gaussian curve-fitting", {{"task", "Starting Gaussian curve-fitting"}}, {}},
    {"45.67% done", {{"completed", std::to_string(45.67F)}}, {}},
    {"Unexpected end of data from server",
     {},
     {"4:SETI@home client reports: Unexpected end of data from server\n"}},
    {"Server is down; will retry in an hour.",
     {{"state", "5"}},
     {"4:SETI@home client reports: Server is down; will retry in an hour.\n"}},
    {another,
     {},
     {std::string("4:SETI@home client reports: ") + another + "\n",
      "4:The client may not have exited properly last time..\n"}},
    // The banner lines carry nothing, and none of them may be reported.
    {"SETI@home is sponsored by The Planetary Society, Paramount Pictures,", {}, {}},
    {"the University of California, Sun Microsystems,", {}, {}},
    {"The Santa Cruz Operation (SCO), Intel, Quantum Corporation,", {}, {}},
    {"Fujifilm Computer Products, Informix, Network Appliance", {}, {}},
    {"and the SETI Institute.", {}, {}},
    {"The project is also sponsored by thousands of volunteers.", {}, {}},
    {"If you'd like to contribute to SETI@home,", {}, {}},
    {"please visit the SETI@home web site at", {}, {}},
    {"http://setiathome.ssl.berkeley.edu.", {}, {}},
    {"SETI@home was developed by David Gedye (Founder),", {}, {}},
    {"David Anderson (Director), Dan Werthimer (Chief Scientist),", {}, {}},
    {"Leonard Chung, Hiram Clawson, Jeff Cobb, Charles Congdon, Charlie Fenton,", {}, {}},
    {"Kyle Granger, Eric Heien, Mike Hill, Michael Kang, Eric Korpela,", {}, {}},
    {"Matt Lebofsky, Peter Leiser, Brad Silen, Woody Sullivan, and Adam Wight.", {}, {}},
    {"New software version - deleting old files", {}, {}},
};

class ParseRows : public ParseTest, public ::testing::WithParamInterface<row_case>
{
};

TEST_P(ParseRows, MessageChangesExactlyItsFields)
{
    const row_case &c = GetParam();
    fields expected = snapshot(idx);
    for (const auto &[field, value] : c.changes)
        expected[field] = value;
    qv_rc rc = 99;
    EXPECT_EQ(parse(c.line, &rc), "");
    EXPECT_EQ(rc, QV_RC_OK);
    EXPECT_EQ(snapshot(idx), expected);
    EXPECT_EQ(reports(), c.reports);
    // The other client is never touched.
    EXPECT_EQ(qv_client_list[0].state, QV_STATE_STOPPED);
    EXPECT_EQ(qv_client_list[0].task, nullptr);
}

INSTANTIATE_TEST_SUITE_P(EveryMessage, ParseRows, ::testing::ValuesIn(row_cases));

// Lines that must end as unrecognised-line reports and change nothing.
const char *const unrecognised[] = {
    "Hello, world",
    "Done with work unit. ",             // trailing blank: no longer equal
    "done",                              // no blank before it
    "Hello Platform: x",                 // a begins-with text further on
    "Sky coordinates: 1 RA Platform: x", // an earlier row's text further on
    "45.67% done Version: 3",            // ... even before a contains row
    "Receiving data: 5 Sending data: 3", // an earlier row later in the line
    "Done with work unit. Source: x",
    "Running the SETI@home client.", // client text inside, ending in a full stop
    "Logged in as nobody",           // no parenthesis
    "Logged in as nobody (",         // nothing after it
    "SETI@home is sponsored Platform: x",
    // A percentage that is not a finite number is no progress.
    "inf% done",
    "-infinity% done",
    "nan% done",
    "1e999% done",
};

TEST_F(ParseTest, UnrecognisedLinesAreReportedAndChangeNothing)
{
    for (const char *line : unrecognised) {
        SCOPED_TRACE(line);
        qv_client_list[idx].state = QV_STATE_WORKING;
        fields before = snapshot(idx);
        qvrec_reset();
        std::string out = parse(line);
        EXPECT_TRUE(is_bail_of(out, line)) << out;
        EXPECT_EQ(snapshot(idx), before);
        EXPECT_EQ(reports(), std::vector<std::string>{});
        for (const auto &call : qvrec_events)
            EXPECT_EQ(call.what, "log"); // no redraw either
    }
}

TEST_F(ParseTest, ReportNamesTheLineAndTheMaintainer)
{
    std::string out = parse("what`is this");
    ASSERT_TRUE(is_bail_of(out, "what`is this")) << out;
    // Between the request and its end stands the maintainer's address.
    size_t from = out.find("send it to\n") + 11;
    std::string address = out.substr(from, out.size() - strlen(bail_tail) - from);
    EXPECT_NE(address.find('@'), std::string::npos) << address;
    EXPECT_EQ(address.find('\n'), std::string::npos) << address;
}

TEST_F(ParseTest, EarlierRowWinsWhenTheLineAlsoStartsALaterOne)
{
    EXPECT_EQ(parse("Platform: Version: 3"), "");
    EXPECT_STREQ(qv_client_list[idx].platform, "Version: 3");
    EXPECT_EQ(qv_client_list[idx].version, nullptr);
    EXPECT_EQ(parse("SETI@home client Platform: y"), ""); // row 1 comes first
    EXPECT_STREQ(qv_client_list[idx].platform, "Version: 3");
    EXPECT_EQ(parse("Running the SETI@home client now"), ""); // no full stop: ignored
    EXPECT_EQ(parse("Source: Source: x"), "");
    EXPECT_STREQ(qv_client_list[idx].source, "Source: x");
}

TEST_F(ParseTest, CarriageReturnEndsTheLine)
{
    EXPECT_EQ(parse("Done with work unit.\r"), "");
    EXPECT_EQ(qv_client_list[idx].units_done, 1);
    EXPECT_EQ(parse("Version: 3.03\rjunk\r"), "");
    EXPECT_STREQ(qv_client_list[idx].version, "3.03");
    // The echo shows the line as it came, CR included.
    EXPECT_EQ(qvrec_log().front(), "got(1): Done with work unit.\r\n");

    for (const char *nothing : {"", "\r", "\rVersion: 4"}) {
        fields before = snapshot(idx);
        qvrec_reset();
        EXPECT_EQ(parse(nothing), "");
        EXPECT_EQ(snapshot(idx), before);
        EXPECT_EQ(qvrec_log(), std::vector<std::string>{"got(1): " + std::string(nothing) + "\n"});
    }
}

struct number_case {
    const char *line;
    const char *field;
    float value;
};

TEST_F(ParseTest, NumbersAreReadAsTheCLibraryReadsThem)
{
    const number_case cases[] = {
        {"Receiving data: 180", "completed", 50.0F},
        {"Receiving data: 400", "completed", static_cast<float>(400 / 360.0 * 100)},
        {"Receiving data:    90 KB", "completed", 25.0F},
        {"Receiving data: lots", "completed", 0.0F},
        {"Receiving data: -36", "completed", -10.0F},
        {"45.67 percent is done", "completed", 45.67F},
        {"  12.5% done", "completed", 12.5F},
        {"x 12% done", "completed", 0.0F},
        {"Number of work units processed: 12abc", "total_complete", 12.0F},
        {"Number of work units processed: 3.9", "total_complete", 3.0F},
        {"Number of work units processed: none", "total_complete", 0.0F},
        {"Total CPU time: 1e2 hours", "total_cpu", 100.0F},
        {"Total CPU time: 7,5", "total_cpu", 7.0F},
        {"Doppler shifting data by -0.25", "last_shift", -0.25F},
        {"Doppler shifting data by ?", "last_shift", 0.0F},
        {"Starting work for Doppler shift rate 3.5, FFT length 128", "dop_shift_rt", 3.5F},
        {"Starting work for Doppler shift rate 1, FFT length 131072", "fft_len", 131072.0F},
        {"Starting work for Doppler shift rate 1 length 16 length 8", "fft_len", 16.0F},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        qv_client_list[idx].completed = 7;
        EXPECT_EQ(parse(c.line), "");
        EXPECT_EQ(snapshot(idx)[c.field],
                  c.field == std::string("total_complete") || c.field == std::string("fft_len")
                      ? std::to_string(static_cast<int>(c.value))
                      : std::to_string(c.value));
    }
}

// Numbers of every shape give exactly what the C library gives for them.
TEST_F(ParseTest, NumbersMatchTheCLibraryBitForBit)
{
    const char *const shapes[] = {"", " ", "\t", "+", "-", " -"};
    const char *const tails[] = {"", " KB", "e3", "E-2", "x", ".", "..5", "e"};
    unsigned seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245U + 12345U; };
    for (int i = 0; i < 4000; i++) {
        std::string number = shapes[next() % 6];
        int digits = 1 + static_cast<int>(next() % 20);
        int point = static_cast<int>(next() % (digits + 2)) - 1; // -1: none
        for (int d = 0; d < digits; d++) {
            if (d == point)
                number += '.';
            number += static_cast<char>('0' + (next() >> 8) % 10);
        }
        number += tails[next() % 8];
        SCOPED_TRACE(number);
        parse("Doppler shifting data by " + number);
        EXPECT_EQ(qv_client_list[idx].last_shift,
                  static_cast<float>(strtod(number.c_str(), nullptr)));
        parse("Number of work units processed: " + number);
        EXPECT_EQ(total_complete, static_cast<int>(strtol(number.c_str(), nullptr, 10)));
    }
    for (const char *odd :
         {"inf", "-nan", "0x1p3", "1e400", "-1e-400", "99999999999999999999", ".5"}) {
        SCOPED_TRACE(odd);
        parse(std::string("Doppler shifting data by ") + odd);
        float expected = static_cast<float>(strtod(odd, nullptr));
        float got = qv_client_list[idx].last_shift;
        EXPECT_TRUE(got == expected || (got != got && expected != expected));
    }
}

struct order_case {
    std::string line;
    int row; // what parse_row answers: 1 to 31, 0 unrecognised, -1 empty
};

void PrintTo(const order_case &c, std::ostream *os)
{
    *os << "\"" << c.line << "\" -> " << c.row;
}

const std::string pad(170, 'x'); // beyond the 160 characters the splitter gives

// The order in which the messages are tried, where two texts meet in one
// line: the earliest row whose test applies decides; a begins-with text
// further on decides against the line even before a later row's text at its
// start; an equals text decides only the whole line.
const order_case order_cases[] = {
    {"Platform: Version: 3", 2},
    {"Version: 3 Platform: x", 0},
    {"Logged in as x Found data file", 8},
    {"Found data file Logged in as x", 0},
    {"Receiving data: 12 done", 14},
    {"12 done Receiving data: 5", 0},
    {"Sky coordinates: 1 RA Platform: x", 0},
    {"45.67% done Version: 3", 0},
    {"All data sent. done", 27},
    {"Done with work unit. Source: x", 0},
    {"Scanning data file done", 27},
    // The client's name: at the start always ignored, inside a sentence
    // reported, and it comes before everything else.
    {"SETI@home client v3.", 1},
    {"SETI@home client Platform: y", 1},
    {"Running the SETI@home client now", 1},
    {"Running the SETI@home client.", 0},
    {"please visit the SETI@home client.", 0},
    {"5 done by the SETI@home client", 1},
    // The banner comes after every message.
    {"SETI@home is sponsored Platform: x", 0},
    {"SETI@home is sponsored 5 done", 27},
    {"and the SETI Institute. Data Info:", 31},
    // Cut at the first CR; nothing left is an empty line.
    {"Data Info:\rPlatform: x", 18},
    {"Hello\rPlatform: x", 0},
    {"\rPlatform: x", -1},
    {"", -1},
    // Lines longer than the splitter gives, handed to parse_line directly.
    {pad + "Platform: x", 0},
    {pad + " done", 27},
    {"Platform: " + pad + " done", 2},
    {pad + "SETI@home is sponsored", 31},
    {pad + "the SETI@home client.", 0},
    {pad + "Done with work unit.", 0},
};

class ParseOrder : public ::testing::TestWithParam<order_case>
{
};

TEST_P(ParseOrder, EarliestApplyingRowDecides)
{
    EXPECT_EQ(parse_row(GetParam().line.c_str()), GetParam().row);
}

INSTANTIATE_TEST_SUITE_P(TwoTextsInOneLine, ParseOrder, ::testing::ValuesIn(order_cases));

// A row that parse_row names is the row parse_line acts on: a long line
// that begins with a message is that message, whatever stands far behind.
TEST_F(ParseTest, LongLineActsOnItsFirstRow)
{
    EXPECT_EQ(parse("Source: " + pad + " done"), "");
    EXPECT_EQ(std::string(qv_client_list[idx].source), pad + " done");
    EXPECT_TRUE(is_bail_of(parse(pad + "Source: y"), pad + "Source: y"));
    EXPECT_EQ(std::string(qv_client_list[idx].source), pad + " done");
}

TEST_F(ParseTest, DopplerLineWithoutLengthKeepsTheOldLength)
{
    qv_client_list[idx].fft_len = 32;
    EXPECT_EQ(parse("Starting work for Doppler shift rate 2.5"), "");
    EXPECT_FLOAT_EQ(qv_client_list[idx].dop_shift_rt, 2.5F);
    EXPECT_EQ(qv_client_list[idx].fft_len, 32);
    EXPECT_STREQ(qv_client_list[idx].task, "Working");
}

TEST_F(ParseTest, AccountIsTheTextInsideTheFirstParenthesis)
{
    const std::pair<const char *, const char *> cases[] = {
        {"Logged in as Joe (joe@example.org)", "joe@example.org"},
        {"Logged in as Joe (joe@example.org)\r", "joe@example.org"},
        {"Logged in as Joe (joe@example.org", "joe@example.or"}, // loses its last character
        {"Logged in as (a) (b)", "a) (b"},
        {"Logged in as Joe ()", ""},
        {"Logged in as (x)", "x"},
    };
    for (const auto &[line, account] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(parse(line), "");
        EXPECT_STREQ(qv_client_list[idx].account, account);
    }
    // Without an account in it, the line is reported and the account kept.
    EXPECT_TRUE(is_bail_of(parse("Logged in as Joe ("), "Logged in as Joe ("));
    EXPECT_TRUE(is_bail_of(parse("Logged in as Joe"), "Logged in as Joe"));
    EXPECT_STREQ(qv_client_list[idx].account, "x");
}

TEST_F(ParseTest, OverlongAccountIsRefused)
{
    std::string ok = "Logged in as x (" + std::string(255, 'a') + ")";
    qv_rc rc = 99;
    EXPECT_EQ(parse(ok, &rc), "");
    EXPECT_EQ(rc, QV_RC_OK);
    EXPECT_EQ(std::string(qv_client_list[idx].account), std::string(255, 'a'));

    qvrec_reset();
    EXPECT_EQ(parse("Logged in as x (" + std::string(256, 'b') + ")", &rc), "");
    EXPECT_EQ(rc, 1U);
    EXPECT_EQ(reports(), std::vector<std::string>{"8:Erk.  Account line too long.\n"});
    EXPECT_EQ(std::string(qv_client_list[idx].account), std::string(255, 'a'));
}

TEST_F(ParseTest, TotalsUseTheClientsAccountAndTheSessionCount)
{
    parse("Logged in as Joe (joe@example.org)");
    parse("Done with work unit.");
    parse("Number of work units processed: 43");
    qvrec_reset();
    parse("Total CPU time: 431.257 hours");
    EXPECT_EQ(total_complete, 43);
    EXPECT_FLOAT_EQ(total_cpu, 431.257F);
    EXPECT_EQ(reports(), (std::vector<std::string>{
                             "2:joe@example.org total units: 43, total cpu: 431.26 hours\n",
                             "2:Total units processed in this quorvane session: 1\n"}));
}

// The list redraws the row for the new progress before the unit is counted.
TEST_F(ParseTest, DoneWithWorkUnitRedrawsThenCounts)
{
    parse("Done with work unit.");
    std::vector<qvrec_event> calls;
    for (const auto &c : qvrec_events)
        if (c.what != "log")
            calls.push_back(c);
    EXPECT_EQ(calls, (std::vector<qvrec_event>{
                         {"status", idx, ""}, {"details", idx, ""}, {"session", 0, ""}}));
    EXPECT_EQ(qv_client_list[idx].units_done, 1);
    EXPECT_EQ(session_complete, 1);
}

TEST_F(ParseTest, StateChangesRedrawTheRow)
{
    parse("Server is down; will retry in an hour.");
    std::vector<qvrec_event> calls;
    for (const auto &c : qvrec_events)
        if (c.what == "status")
            calls.push_back(c);
    EXPECT_EQ(calls, (std::vector<qvrec_event>{{"status", idx, ""}}));
    EXPECT_EQ(qv_client_list[idx].state, QV_STATE_WAITING);
}

TEST_F(ParseTest, BadIndexIsRefused)
{
    char line[] = "Version: 9";
    EXPECT_EQ(parse_line(line, 5), QV_RC_BAD_INDEX);
    EXPECT_EQ(qv_client_list[idx].version, nullptr);
    EXPECT_EQ(reports(), std::vector<std::string>{"8:parse_line() BAD INDEX! (5)\n"});
}

} // namespace
