// The run-control file: key lines, headers, line numbers, creation, the save
// format and the atomic save.
#include <dirent.h>
#include <gtest/gtest.h>

#include "pump.h"
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "file_text.h"
#include "recorder.h"

namespace
{

struct logged {
    int level;
    std::string text;
    bool operator==(const logged &o) const
    {
        return level == o.level && text == o.text;
    }
};

void PrintTo(const logged &l, std::ostream *os)
{
    *os << "{" << l.level << ", \"" << l.text << "\"}";
}

// Every message reported since the last reset, with its level.
std::vector<logged> messages()
{
    std::vector<logged> out;
    for (const auto &c : qvrec_events)
        if (c.what == "log")
            out.push_back({c.idx, c.text});
    return out;
}

std::vector<std::string> folder_entries(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            out.push_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// An empty table, default globals, no settled path, messages to the double,
// and a fresh folder to play in.
class RcTest : public ::testing::Test
{
  protected:
    std::string dir;
    std::string path;

    void SetUp() override
    {
        qv_client_reset_table();
        qvmain_default_globals();
        qvrc_init();
        qvsaves_reset();
        // The main loop's context exists before any save, as in the program:
        // a failed save's retry timer is added to it.
        (void)g_main_context_default();
        setdbgflags = 31;
        qvutil_reset_mask();
        qvlog_attached = 1;
        char tmpl[] = "/tmp/qvrc-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/.quorvanerc";
        qvrec_reset();
    }

    void TearDown() override
    {
        qv_client_reset_table();
        qvsaves_reset();
        qvlog_attached = 0;
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Parses `text` as a whole file and returns the messages it produced.
    std::vector<logged> parse(const std::string &text)
    {
        FILE *in = tmpfile();
        if (in == nullptr || fwrite(text.data(), 1, text.size(), in) != text.size()) {
            ADD_FAILURE() << "couldn't write a temporary file";
            return {};
        }
        rewind(in);
        qvrec_reset();
        EXPECT_EQ(qvrc_parse(in), QV_RC_OK);
        return messages();
    }

    // Settles the path on `path` (creating the file if needed) and clears the log.
    void settle()
    {
        qvrc_read(path.c_str());
        qvrec_reset();
    }
};

std::string host(int idx)
{
    const qv_client_t *c = qv_client_get(idx);
    return c != nullptr && c->hostname != nullptr ? c->hostname : "<absent>";
}

std::string cmd(int idx)
{
    const qv_client_t *c = qv_client_get(idx);
    return c != nullptr && c->seticmd != nullptr ? c->seticmd : "<absent>";
}

const logged no_command_one{8, "RC file entry for one did not have a command set! "
                               "You have been warned!\n"};

// One key line case: the file, what it must leave behind, the messages.
struct key_case {
    const char *name;
    std::string text;
    std::function<void()> check;
    std::vector<logged> expected;
};

// Test names and failures show the case's name, not its bytes.
void PrintTo(const key_case &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<key_case> key_cases()
{
    const std::string h = "[one]\n  seticmd=c\n";
    return {
        {"seticmd_value_after_first_equals",
         "[one]\n  seticmd=run -x a=b\n",
         [] { EXPECT_EQ(cmd(0), "run -x a=b"); },
         {}},
        {"seticmd_keeps_spaces_at_end",
         "[one]\nseticmd= c d  \n",
         [] { EXPECT_EQ(cmd(0), " c d  "); },
         {}},
        {"autores", h + "  autores=0\n", [] { EXPECT_EQ(qv_client_get(0)->autores, 0); }, {}},
        {"delay", h + "  delay=60\n", [] { EXPECT_EQ(qv_client_get(0)->delay, 60); }, {}},
        {"remove_work",
         h + "  remove_work=1\n",
         [] { EXPECT_EQ(qv_client_get(0)->remove_work, 1); },
         {}},
        {"hostname_width",
         "hostname_column_width=200\n",
         [] { EXPECT_EQ(qvrc_layout("hostname_column_width"), 200); },
         {}},
        {"account_width",
         "account_column_width=201\n",
         [] { EXPECT_EQ(qvrc_layout("account_column_width"), 201); },
         {}},
        {"state_width",
         "state_column_width=202\n",
         [] { EXPECT_EQ(qvrc_layout("state_column_width"), 202); },
         {}},
        {"units_width",
         "units_column_width=203\n",
         [] { EXPECT_EQ(qvrc_layout("units_column_width"), 203); },
         {}},
        {"complete_width",
         "complete_column_width=204\n",
         [] { EXPECT_EQ(qvrc_layout("complete_column_width"), 204); },
         {}},
        {"window_size",
         "window_width=640\nwindow_height=480\n",
         [] {
             EXPECT_EQ(qvrc_layout("window_width"), 640);
             EXPECT_EQ(qvrc_layout("window_height"), 480);
         },
         {}},
        // A zero width is stored and warned about; text without digits is 0.
        {"zero_widths_warn",
         "hostname_column_width=0\naccount_column_width=abc\nstate_column_width=0\n"
         "units_column_width=\ncomplete_column_width=0\n",
         [] {
             EXPECT_EQ(qvrc_layout("hostname_column_width"), 0);
             EXPECT_EQ(qvrc_layout("account_column_width"), 0);
             EXPECT_EQ(qvrc_layout("complete_column_width"), 0);
         },
         {{4, "rc: Bogus value for hostname_column_width.\n"},
          {4, "rc: Bogus value for account_column_width.\n"},
          {4, "rc: Bogus value for state_column_width.\n"},
          {4, "rc: Bogus value for units_column_width.\n"},
          {4, "Bogus value for complete_column_width.\n"}}},
        {"negative_width_silent",
         "units_column_width=-5\n",
         [] { EXPECT_EQ(qvrc_layout("units_column_width"), -5); },
         {}},
        {"window_width_abc_silent",
         "window_width=abc\n",
         [] { EXPECT_EQ(qvrc_layout("window_width"), 0); },
         {}},
        // Numbers as strtol reads them in base 10.
        {"number_leading_blanks_and_sign",
         h + "delay= \t-30\n",
         [] { EXPECT_EQ(qv_client_get(0)->delay, -30); },
         {}},
        {"number_plus_sign", h + "delay=+8\n", [] { EXPECT_EQ(qv_client_get(0)->delay, 8); }, {}},
        {"number_stops_at_non_digit",
         h + "delay=12abc\n",
         [] { EXPECT_EQ(qv_client_get(0)->delay, 12); },
         {}},
        {"number_not_hex_or_octal",
         h + "delay=0x1f\nautores=010\n",
         [] {
             EXPECT_EQ(qv_client_get(0)->delay, 0);
             EXPECT_EQ(qv_client_get(0)->autores, 10);
         },
         {}},
        {"number_beyond_int_held_at_end",
         h + "delay=99999999999\nautores=-99999999999\n",
         [] {
             EXPECT_EQ(qv_client_get(0)->delay, INT_MAX);
             EXPECT_EQ(qv_client_get(0)->autores, INT_MIN);
         },
         {}},
        // The key may stand anywhere; the first key in the fixed order decides
        // and the value starts after the line's first '='.
        {"key_anywhere_in_line",
         h + "  foo delay=42\n",
         [] { EXPECT_EQ(qv_client_get(0)->delay, 42); },
         {}},
        {"autores_before_delay",
         h + "delay=7 autores=3\n",
         [] {
             EXPECT_EQ(qv_client_get(0)->autores, 7);
             EXPECT_EQ(qv_client_get(0)->delay, 600);
         },
         {}},
        {"seticmd_before_everything",
         "[one]\nautores=0 seticmd=x\n",
         [] {
             EXPECT_EQ(cmd(0), "0 seticmd=x");
             EXPECT_EQ(qv_client_get(0)->autores, 1);
         },
         {}},
        {"width_before_window",
         "window_width=5 hostname_column_width=9\n",
         [] {
             EXPECT_EQ(qvrc_layout("hostname_column_width"), 5);
             EXPECT_EQ(qvrc_layout("window_width"), 0);
         },
         {}},
        {"global_inside_section",
         h + "window_height=10\n",
         [] { EXPECT_EQ(qvrc_layout("window_height"), 10); },
         {}},
        {"later_value_wins",
         h + "delay=1\ndelay=2\n",
         [] { EXPECT_EQ(qv_client_get(0)->delay, 2); },
         {}},
        {"keys_go_to_latest_section",
         "[one]\nseticmd=a\n[two]\nseticmd=b\ndelay=5\n",
         [] {
             EXPECT_EQ(qv_client_get(0)->delay, 600);
             EXPECT_EQ(qv_client_get(1)->delay, 5);
             EXPECT_EQ(cmd(1), "b");
         },
         {}},
        // Comments and bad lines; every line counts, comments and blanks too.
        {"comments_ignored", "# delay=5\n  \t# [x]\n", [] { EXPECT_EQ(qv_client_idx, -1); }, {}},
        {"bad_lines_numbered",
         "# c\n\n   \t\n[one]\nseticmd=c\nnonsense\ndelay 5\n",
         [] { EXPECT_EQ(qv_client_idx, 0); },
         {{4, "rc: line 2 is total smack.\n"},
          {4, "rc: line 3 is total smack.\n"},
          {4, "rc: line 6 is total smack.\n"},
          {4, "rc: line 7 is total smack.\n"}}},
        // Per-client keys before any header go to client -1 and are refused.
        {"client_keys_before_header",
         "delay=60\nseticmd=x\nremove_work=1\n",
         [] { EXPECT_EQ(qv_client_idx, -1); },
         {{8, "qv_client_set_delay() BAD INDEX! (-1)\n"},
          {8, "qv_client_set_seticmd() BAD INDEX! (-1)\n"},
          {8, "qv_client_set_remove_work() BAD INDEX! (-1)\n"}}},
        {"last_line_without_line_feed",
         h + "remove_work=1",
         [] { EXPECT_EQ(qv_client_get(0)->remove_work, 1); },
         {}},
        {"windows_line_end_kept_in_text",
         "[one]\r\nseticmd=c\r\ndelay=9\r\n",
         [] {
             EXPECT_EQ(host(0), "one");
             EXPECT_EQ(cmd(0), "c\r");
             EXPECT_EQ(qv_client_get(0)->delay, 9);
         },
         {}},
    };
}

class RcKeyLine : public RcTest, public ::testing::WithParamInterface<key_case>
{
};

TEST_P(RcKeyLine, AppliesLineAndReports)
{
    const key_case &c = GetParam();
    EXPECT_EQ(parse(c.text), c.expected);
    c.check();
}

INSTANTIATE_TEST_SUITE_P(Cases, RcKeyLine, ::testing::ValuesIn(key_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Host section headers: none, one and two ']', blanks before '[', no text.
TEST_F(RcTest, HeadersTakeTextUpToLastBracket)
{
    std::string text = "[plain]\nseticmd=a\n"
                       "  \t[a]b] trailing text\nseticmd=b\n"
                       "[]\nseticmd=c\n"
                       "[with space = and # ]\nseticmd=d\n";
    EXPECT_EQ(parse(text), std::vector<logged>{});
    ASSERT_EQ(qv_client_idx, 3);
    EXPECT_EQ(host(0), "plain");
    EXPECT_EQ(host(1), "a]b");
    EXPECT_EQ(host(2), "") << "an empty name is a name, not an absent one";
    EXPECT_EQ(host(3), "with space = and # ");
}

// A header without ']' is taken whole, with a warning; the no-command warning
// of the section before it comes first, that of the last one at the end.
TEST_F(RcTest, MalformedHeaderAndMissingCommands)
{
    std::vector<logged> expected = {
        no_command_one,
        {4, "Malformed host section in rc file (line 2)\n"},
        {8, "RC file entry for two [x did not have a command set! You have been warned!\n"},
    };
    EXPECT_EQ(parse("[one]\n[two [x\ndelay=3\n"), expected);
    EXPECT_EQ(host(1), "two [x");
    EXPECT_EQ(cmd(0), "<absent>");
    EXPECT_EQ(qv_client_get(1)->delay, 3);
}

// A line longer than 2047 characters is read as pieces, each numbered.
TEST_F(RcTest, LongLineReadInPiecesOf2047)
{
    std::string line = "  seticmd=" + std::string(2990, 'a'); // 3000 characters
    std::vector<logged> expected = {{4, "rc: line 3 is total smack.\n"}};
    EXPECT_EQ(parse("[one]\n" + line + "\ndelay=5\n"), expected);
    EXPECT_EQ(cmd(0), std::string(2037, 'a'));
    EXPECT_EQ(qv_client_get(0)->delay, 5) << "the line after the pieces is line 4";
}

// The table has no fixed size: a file of 1,000 clients is read whole, and
// an edit of one of them rewrites that one line and leaves every other byte.
TEST_F(RcTest, ThousandClientsSurviveAnEditByteForByte)
{
    std::string before = "# quorvane options.  You probably don't need to edit this,\n"
                         "window_width=0\nwindow_height=0\nhostname_column_width=130\n"
                         "account_column_width=150\nstate_column_width=80\n"
                         "units_column_width=50\ncomplete_column_width=50\n";
    std::string after = before;
    for (int i = 0; i < 1000; i++) {
        const std::string n = std::to_string(i);
        for (std::string *text : {&before, &after}) {
            *text += "[host-";
            *text += n;
            *text += "]\n  seticmd=ssh -t host-";
            *text += n;
            *text += " setistart /usr/local/seti\n  autores=";
            *text += std::to_string(i % 2);
            *text += "\n  delay=";
            *text += std::to_string(text == &after && i == 777 ? 5 : 60 + i);
            *text += "\n  remove_work=0\n";
        }
    }
    write_file(path, before);
    ASSERT_EQ(qvrc_read(path.c_str()), QV_RC_OK);
    EXPECT_EQ(messages(), std::vector<logged>{});
    ASSERT_EQ(qv_client_idx, 999);
    EXPECT_EQ(host(999), "host-999");
    ASSERT_EQ(qv_client_set_delay(777, 5), QV_RC_OK);
    ASSERT_EQ(qvrc_save(), QV_RC_OK);
    EXPECT_TRUE(read_file(path) == after) << "the saved file differs beyond the edited line";
}

// 10,000 clients load with nothing to say, and a fault among them is said
// once: one line per fault, never one per client.
TEST_F(RcTest, TenThousandClientsLoadWithOneLinePerFault)
{
    std::string text;
    for (int i = 0; i < 10000; i++) {
        text += "[h" + std::to_string(i) + "]\nseticmd=c\n";
        if (i == 9000)
            text += "stray\n"; // line 18003
    }
    std::vector<logged> expected = {{4, "rc: line 18003 is total smack.\n"}};
    EXPECT_EQ(parse(text), expected);
    ASSERT_EQ(qv_client_idx, 9999);
    EXPECT_EQ(host(9999), "h9999");
    EXPECT_EQ(cmd(9999), "c");
    // A pointer to a record stays good while the table grows.
    const qv_client_t *first = &qv_client_list[0];
    int idx = -1;
    for (int i = 0; i < 5000; i++)
        ASSERT_EQ(qv_client_new(&idx), QV_RC_OK);
    EXPECT_EQ(first, &qv_client_list[0]);
    EXPECT_STREQ(first->hostname, "h0");
}

TEST_F(RcTest, GetvalFindsFirstToken)
{
    char line[] = "a=b=c";
    EXPECT_STREQ(getval(line, '='), "b=c");
    char none[] = "abc";
    EXPECT_EQ(getval(none, '='), nullptr);
}

// A first start creates the file empty with mode 0600 and says so.
TEST_F(RcTest, ReadCreatesMissingFile0600)
{
    mode_t old = umask(0);
    EXPECT_EQ(qvrc_read(path.c_str()), QV_RC_OK);
    umask(old);
    std::vector<logged> expected = {{4, path + " doesn't exist; creating it..\n"}};
    EXPECT_EQ(messages(), expected);
    struct stat st {
    };
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(qv_client_idx, -1);
}

// Opening for writing truncates an existing file; a missing one is created
// 0600 (with its notice), the stream writing from an empty file.
TEST_F(RcTest, OpenForWritingTruncatesOrCreates)
{
    write_file(path, "old contents\n");
    FILE *out = qvrc_open(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    ASSERT_GE(fputs("new\n", out), 0);
    ASSERT_EQ(fclose(out), 0);
    EXPECT_EQ(read_file(path), "new\n");
    EXPECT_EQ(messages(), std::vector<logged>{});
    unlink(path.c_str());
    out = qvrc_open(nullptr, "w"); // the settled path, not HOME
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(fclose(out), 0);
    struct stat st {
    };
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    std::vector<logged> expected = {{4, path + " doesn't exist; creating it..\n"}};
    EXPECT_EQ(messages(), expected);
}

// The default path is $HOME/.quorvanerc, settled once for the whole run.
TEST_F(RcTest, DefaultPathFromHomeSettledOnce)
{
    const char *home = getenv("HOME");
    std::string old_home = home != nullptr ? home : "";
    setenv("HOME", dir.c_str(), 1);
    write_file(path, "[one]\nseticmd=c\n");
    EXPECT_EQ(qvrc_read(nullptr), QV_RC_OK);
    setenv("HOME", "/nonexistent", 1);
    EXPECT_EQ(qvrc_save(), QV_RC_OK);
    setenv("HOME", old_home.c_str(), 1);
    EXPECT_EQ(messages(), std::vector<logged>{});
    EXPECT_EQ(host(0), "one");
    EXPECT_NE(read_file(path).find("[one]\n  seticmd=c\n"), std::string::npos);
}

// Without HOME nothing is read or ever written, and the user is told once.
TEST_F(RcTest, HomeUnsetReadsAndWritesNothing)
{
    const char *home = getenv("HOME");
    std::string old_home = home != nullptr ? home : "";
    unsetenv("HOME");
    EXPECT_EQ(qvrc_read(nullptr), QV_RC_RC_FILE);
    int idx = -1;
    qv_client_new(&idx);
    qv_client_set_hostname(idx, "x");
    EXPECT_EQ(qvrc_save(), QV_RC_OK);
    setenv("HOME", old_home.c_str(), 1);
    std::vector<logged> expected = {
        {8, "You do not have $HOME set, so I could not find a good place to\n"
            "stick my rc file.  Try using the -f option to specify a path, or -n to skip\n"
            "it entirely (yuck!)\n"}};
    EXPECT_EQ(messages(), expected);
}

// $HOME is cut to 1009 characters; a path the system refuses is reported.
TEST_F(RcTest, LongHomeCutAndOddStatReported)
{
    const char *home = getenv("HOME");
    std::string old_home = home != nullptr ? home : "";
    setenv("HOME", (dir + "/" + std::string(1100, 'h')).c_str(), 1);
    EXPECT_EQ(qvrc_read(nullptr), QV_RC_RC_FILE);
    setenv("HOME", old_home.c_str(), 1);
    std::string cut = (dir + "/" + std::string(1100, 'h')).substr(0, 1009) + "/.quorvanerc";
    // The message itself is then longer than dbg keeps (1022 characters).
    std::string text = "There is odd borkenness with " + cut + ".  (stat rc=-1)\n";
    std::vector<logged> expected = {{8, text.substr(0, 1022)}};
    EXPECT_EQ(messages(), expected);
}

// The exact save format: globals first, then each client, no blank lines.
TEST_F(RcTest, SaveWritesFormatByteForByte)
{
    settle();
    qvrc_set_layout("window_width", 800);
    qvrc_set_layout("window_height", 600);
    qvrc_set_layout("hostname_column_width", 131);
    int idx = -1;
    qv_client_new(&idx);
    qv_client_set_hostname(idx, "box]1");
    qv_client_set_seticmd(idx, "ssh -t box setistart /usr/local/seti");
    qv_client_set_delay(idx, -4);
    qv_client_new(&idx);
    qv_client_set_hostname(idx, "nocmd");
    qv_client_set_remove_work(idx, 1);
    qv_client_set_autores(idx, 0);
    EXPECT_EQ(qvrc_save(), QV_RC_OK);
    EXPECT_EQ(messages(), std::vector<logged>{});
    EXPECT_EQ(read_file(path), "# quorvane options.  You probably don't need to edit this,\n"
                               "window_width=800\n"
                               "window_height=600\n"
                               "hostname_column_width=131\n"
                               "account_column_width=150\n"
                               "state_column_width=80\n"
                               "units_column_width=50\n"
                               "complete_column_width=50\n"
                               "[box]1]\n"
                               "  seticmd=ssh -t box setistart /usr/local/seti\n"
                               "  autores=1\n"
                               "  delay=-4\n"
                               "  remove_work=0\n"
                               "[nocmd]\n"
                               "  autores=0\n"
                               "  delay=600\n"
                               "  remove_work=1\n");
}

// What is saved reads back as the same table and globals, with no message
// (and a client without a command comes back without one, warned about).
TEST_F(RcTest, SaveThenReadGivesSameTable)
{
    settle();
    qvrc_set_layout("window_width", 1024);
    qvrc_set_layout("window_height", 700);
    qvrc_set_layout("hostname_column_width", 1);
    qvrc_set_layout("account_column_width", 2);
    qvrc_set_layout("state_column_width", 3);
    qvrc_set_layout("units_column_width", 4);
    qvrc_set_layout("complete_column_width", 5);
    const char *hosts[] = {"alpha", "b [x] = y", "", "#not a comment"};
    const char *cmds[] = {"ssh -t alpha setistart /usr/local/seti", "run a=b c", " ", "x"};
    for (int i = 0; i < 4; i++) {
        int idx = -1;
        qv_client_new(&idx);
        qv_client_set_hostname(idx, hosts[i]);
        qv_client_set_seticmd(idx, cmds[i]);
        qv_client_set_autores(idx, i % 2);
        qv_client_set_delay(idx, 60 * i - 7);
        qv_client_set_remove_work(idx, i);
    }
    ASSERT_EQ(qvrc_save(), QV_RC_OK);

    qv_client_reset_table();
    qvmain_default_globals();
    qvrc_init();
    qvrec_reset();
    EXPECT_EQ(qvrc_read(path.c_str()), QV_RC_OK);
    EXPECT_EQ(messages(), std::vector<logged>{});
    EXPECT_EQ(qvrc_layout("window_width"), 1024);
    EXPECT_EQ(qvrc_layout("window_height"), 700);
    EXPECT_EQ(qvrc_layout("hostname_column_width") + qvrc_layout("account_column_width") * 10 +
                  qvrc_layout("state_column_width") * 100 +
                  qvrc_layout("units_column_width") * 1000 +
                  qvrc_layout("complete_column_width") * 10000,
              54321);
    ASSERT_EQ(qv_client_idx, 3);
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(host(i), hosts[i]);
        EXPECT_EQ(cmd(i), cmds[i]);
        EXPECT_EQ(qv_client_get(i)->autores, i % 2);
        EXPECT_EQ(qv_client_get(i)->delay, 60 * i - 7);
        EXPECT_EQ(qv_client_get(i)->remove_work, i);
    }
}

// A line feed inside a value is saved as a space: the value stays on its
// line instead of turning into a key line of its own.
TEST_F(RcTest, LineFeedInValueStaysOnItsLine)
{
    settle();
    int idx = -1;
    qv_client_new(&idx);
    qv_client_set_hostname(idx, "two\nlines");
    qv_client_set_seticmd(idx, "run\n  delay=1");
    ASSERT_EQ(qvrc_save(), QV_RC_OK);
    qv_client_reset_table();
    qvrc_init();
    qvrc_read(path.c_str());
    EXPECT_EQ(messages(), std::vector<logged>{});
    EXPECT_EQ(host(0), "two lines");
    EXPECT_EQ(cmd(0), "run   delay=1");
    EXPECT_EQ(qv_client_get(0)->delay, 600);
}

TEST_F(RcTest, ClientWithoutCommandRoundTrips)
{
    settle();
    int idx = -1;
    qv_client_new(&idx);
    qv_client_set_hostname(idx, "one");
    ASSERT_EQ(qvrc_save(), QV_RC_OK);
    qv_client_reset_table();
    qvrc_init();
    qvrec_reset();
    qvrc_read(path.c_str());
    EXPECT_EQ(messages(), std::vector<logged>{no_command_one});
    EXPECT_EQ(cmd(0), "<absent>");
}

// Saving replaces the file with a new one of mode 0600 and leaves no
// temporary file behind; a file removed meanwhile is created again.
TEST_F(RcTest, SaveReplacesWithMode0600)
{
    settle();
    chmod(path.c_str(), 0644);
    ASSERT_EQ(qvrc_save(), QV_RC_OK);
    struct stat st {
    };
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    unlink(path.c_str());
    qvrec_reset();
    ASSERT_EQ(qvrc_save(), QV_RC_OK);
    std::vector<logged> expected = {{4, path + " doesn't exist; creating it..\n"}};
    EXPECT_EQ(messages(), expected);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{".quorvanerc"});
}

// A save that fails half-way (here: the file size limit, which binds root
// too, as a full disk would) leaves the old file whole and no temporary file.
TEST_F(RcTest, FailedWriteKeepsOldFile)
{
    settle();
    const std::string old = "# my precious clients\n[keep]\nseticmd=me\n";
    write_file(path, old);
    for (int i = 0; i < 20; i++) {
        int idx = -1;
        qv_client_new(&idx);
        qv_client_set_hostname(idx, "some-host-with-a-long-name");
        qv_client_set_seticmd(idx, "ssh -t some-host-with-a-long-name setistart /usr/local/seti");
    }
    struct rlimit saved {
    };
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 300;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    qv_rc rc = qvrc_save();
    setrlimit(RLIMIT_FSIZE, &saved);
    (void)signal(SIGXFSZ, old_handler);

    EXPECT_EQ(rc, QV_RC_RC_FILE);
    EXPECT_EQ(read_file(path), old);
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{".quorvanerc"});
    std::vector<logged> expected = {{8, "Couldn't open " + path +
                                            "! (errno=" + std::to_string(EFBIG) + " [" +
                                            strerror(EFBIG) + "])\n"}};
    EXPECT_EQ(messages(), expected);
}

// A save that cannot create its temporary file (no descriptor left, which
// binds root too) reports it and leaves the old file as it was.
TEST_F(RcTest, NoTemporaryFileKeepsOldFile)
{
    settle();
    const std::string old = "[keep]\nseticmd=me\n";
    write_file(path, old);
    int idx = -1;
    qv_client_new(&idx);
    qv_client_set_hostname(idx, "other");
    int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    struct rlimit saved {
    };
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit none_left = saved;
    none_left.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none_left), 0);
    qv_rc rc = qvrc_save();
    setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_EQ(rc, QV_RC_RC_FILE);
    EXPECT_EQ(read_file(path), old);
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{".quorvanerc"});
    std::vector<logged> expected = {{8, "Couldn't open " + path +
                                            "! (errno=" + std::to_string(EMFILE) + " [" +
                                            strerror(EMFILE) + "])\n"}};
    EXPECT_EQ(messages(), expected);
}

// A save that cannot put its file in place reports it and changes nothing.
TEST_F(RcTest, FailedRenameKeepsOldEntry)
{
    settle();
    unlink(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0); // a non-empty folder cannot be replaced
    write_file(path + "/inside", "x");
    EXPECT_EQ(qvrc_save(), QV_RC_RC_FILE);
    EXPECT_EQ(read_file(path + "/inside"), "x");
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{".quorvanerc"});
    std::vector<logged> expected = {{8, "Couldn't open " + path +
                                            "! (errno=" + std::to_string(EISDIR) + " [" +
                                            strerror(EISDIR) + "])\n"}};
    EXPECT_EQ(messages(), expected);
}

// A save that keeps failing is said once, not at every change, and shown as
// not saved; the next change and the timer try again, each with the table as
// it is then, so the change made meanwhile is written once the file can be.
// That is said once, and nothing is shown as not saved any more.
TEST_F(RcTest, FailedSaveSaidOnceAndTriedAgainUntilWritten)
{
    settle();
    qvsaves_retry_ms = 20;
    unlink(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0); // a non-empty folder cannot be replaced
    write_file(path + "/inside", "x");
    for (const char *host : {"one", "two"}) {
        int idx = -1;
        qv_client_new(&idx);
        qv_client_set_hostname(idx, host);
        qv_client_set_seticmd(idx, "run");
        EXPECT_EQ(qvrc_save(), QV_RC_RC_FILE) << host;
    }
    const std::vector<logged> failed = {{8, "Couldn't open " + path +
                                                "! (errno=" + std::to_string(EISDIR) + " [" +
                                                strerror(EISDIR) + "])\n"}};
    EXPECT_EQ(messages(), failed);
    EXPECT_EQ(qvsaves_note(), std::string("changes not saved: ") + g_strerror(EISDIR));

    ASSERT_EQ(system(("rm -rf '" + path + "'").c_str()), 0);
    const bool written = pump_until([] { return qvsaves_error(QVSAVES_CLIENTS) == 0; });
    qvsaves_retry_ms = QVSAVES_RETRY_MS;
    ASSERT_TRUE(written);
    const std::string text = read_file(path);
    EXPECT_NE(text.find("[one]\n  seticmd=run\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[two]\n  seticmd=run\n"), std::string::npos) << text;
    std::vector<logged> expected = failed;
    expected.push_back({2, "The clients are saved in " + path + " again.\n"});
    EXPECT_EQ(messages(), expected);
    EXPECT_EQ(qvsaves_note(), "");
}

// The same fault is said once; another one is news. The program's end gives
// a failed save its last try.
TEST_F(RcTest, AnotherFaultIsSaidAndTheEndTriesAgain)
{
    settle();
    unlink(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    write_file(path + "/inside", "x");
    EXPECT_EQ(qvrc_save(), QV_RC_RC_FILE);
    EXPECT_EQ(qvrc_save(), QV_RC_RC_FILE);
    ASSERT_EQ(system(("rm -rf '" + path + "'").c_str()), 0);
    write_file(path, "[old]\n");
    struct rlimit saved {
    };
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit none = saved;
    none.rlim_cur = 0; // binds root too, as a full disk would
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
    const qv_rc rc = qvrc_save();
    setrlimit(RLIMIT_FSIZE, &saved);
    (void)signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rc, QV_RC_RC_FILE);
    const std::vector<logged> said = messages();
    ASSERT_EQ(said.size(), 2U);
    EXPECT_NE(said[0].text.find("[" + std::string(strerror(EISDIR)) + "]"), std::string::npos);
    EXPECT_NE(said[1].text.find("[" + std::string(strerror(EFBIG)) + "]"), std::string::npos);

    qvsaves_retry_now();
    EXPECT_EQ(qvsaves_error(QVSAVES_CLIENTS), 0);
    EXPECT_EQ(read_file(path).rfind("# quorvane options.", 0), 0U);
}

// What is not saved says why in a few words of its own for the common faults.
TEST(SavesNote, ReasonsInFewWords)
{
    const struct {
        int err;
        std::string says;
    } cases[] = {
        {ENOSPC, "disk full"},
        {EDQUOT, "disk full"},
        {EROFS, "read-only file system"},
        {EACCES, "permission denied"},
        {EPERM, "permission denied"},
        {EIO, g_strerror(EIO)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qvsaves_reason(c.err), c.says) << c.err;
    qvsaves_reset();
    (void)qvsaves_failed(QVSAVES_SETTINGS, ENOSPC, nullptr);
    (void)qvsaves_failed(QVSAVES_LOG, EROFS, nullptr);
    EXPECT_EQ(qvsaves_note(),
              "changes not saved: disk full · log file not written: read-only file system");
    // A view's note: the engine's parts that this process does not say already.
    qvsaves_set_engine_note("changes not saved: disk full · log file not written: disk full");
    EXPECT_EQ(qvsaves_note(), "changes not saved: disk full · log file not written: read-only "
                              "file system · log file not written: disk full");
    (void)qvsaves_ok(QVSAVES_SETTINGS);
    (void)qvsaves_ok(QVSAVES_LOG);
    EXPECT_EQ(qvsaves_note(), "changes not saved: disk full · log file not written: disk full");
    qvsaves_reset();
    EXPECT_EQ(qvsaves_note(), "");
}

// A folder replaced by a file: the save is refused and reported.
TEST_F(RcTest, FolderReplacedByFileReported)
{
    std::string sub = dir + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    path = sub + "/.quorvanerc";
    settle();
    ASSERT_EQ(system(("rm -rf '" + sub + "'").c_str()), 0);
    write_file(sub, "not a folder");
    EXPECT_EQ(qvrc_save(), QV_RC_RC_FILE);
    EXPECT_EQ(read_file(sub), "not a folder");
    std::vector<logged> expected = {
        {8, "There is odd borkenness with " + path + ".  (stat rc=-1)\n"}};
    EXPECT_EQ(messages(), expected);
}

// A run-control file that is a symbolic link stays one: the save replaces
// the file it points to (relative links and chains included).
TEST_F(RcTest, SymlinkedFileStaysSymlink)
{
    ASSERT_EQ(mkdir((dir + "/real").c_str(), 0700), 0);
    write_file(dir + "/real/rc", "[old]\nseticmd=x\n");
    ASSERT_EQ(symlink("real/rc", (dir + "/mid").c_str()), 0);
    ASSERT_EQ(symlink("mid", path.c_str()), 0);
    settle();
    ASSERT_EQ(host(0), "old");
    qv_client_set_hostname(0, "new");
    ASSERT_EQ(qvrc_save(), QV_RC_OK);
    struct stat st {
    };
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat((dir + "/mid").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(read_file(dir + "/real/rc").find("[new]\n"), std::string::npos);
    ASSERT_EQ(stat((dir + "/real/rc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    EXPECT_EQ(folder_entries(dir + "/real"), std::vector<std::string>{"rc"});
}

// A dangling link names the file to create; the link itself is kept.
TEST_F(RcTest, DanglingSymlinkCreatesTarget)
{
    ASSERT_EQ(symlink((dir + "/target").c_str(), path.c_str()), 0);
    settle();
    EXPECT_EQ(read_file(dir + "/target"), "") << "reading created the file behind the link";
    ASSERT_EQ(qvrc_save(), QV_RC_OK);
    struct stat st {
    };
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(dir + "/target").rfind("# quorvane options.", 0), 0U);
}

} // namespace
