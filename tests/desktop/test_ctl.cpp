// The command line to a running instance: which clients a WHICH names, and
// how bad arguments are told apart before anything reaches the bus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/desktop.h"
#include "recorder.h"

namespace
{

// Five clients: alpha, beta, alpha, "7" (a label made of digits), none.
class Which : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qv_client_reset_table();
        const char *labels[5] = {"alpha", "beta", "alpha", "7", nullptr};
        for (const char *label : labels) {
            int idx = -1;
            ASSERT_EQ(qv_client_new(&idx), QV_RC_OK);
            if (label != nullptr)
                qv_client_set_hostname(idx, label);
        }
        qvrec_reset();
    }
    void TearDown() override
    {
        qv_client_reset_table();
    }

    static std::vector<int> resolve(const char *which)
    {
        std::vector<int> out(static_cast<size_t>(qv_client_idx + 1));
        const int n = qvctl_resolve(which, out.data(), static_cast<int>(out.size()));
        out.resize(static_cast<size_t>(n > 0 ? n : 0));
        return out;
    }
};

TEST_F(Which, NamesClientsByIndexLabelOrAll)
{
    const struct {
        const char *which;
        std::vector<int> want;
    } cases[] = {
        {"all", {0, 1, 2, 3, 4}},
        {"0", {0}},
        {"4", {4}},
        {"004", {4}},        // digits are an index, leading zeros and all
        {"7", {}},           // an index first: there is no client 7
        {"5", {}},           // one past the last
        {"-1", {}},          // not an index, and no such label
        {"alpha", {0, 2}},   // every client with the label, in order
        {"beta", {1}},       //
        {"Alpha", {}},       // labels match exactly
        {"alph", {}},        //
        {"", {}},            // nothing names nothing
        {"99999999999", {}}, // too long to be an index, not a label either
    };
    for (const auto &c : cases)
        EXPECT_EQ(resolve(c.which), c.want) << "WHICH = \"" << c.which << "\"";
}

TEST_F(Which, NoMatchMessageSaysWhatWouldMatch)
{
    EXPECT_EQ(qvctl_no_match_message("gamma"),
              "no client matches \"gamma\": give a client index (0 to 4), a host label or all");
    qv_client_reset_table();
    EXPECT_EQ(resolve("all"), std::vector<int>{});
    EXPECT_EQ(qvctl_no_match_message("0"),
              "no client matches \"0\": give a client index (there are no clients), a host label "
              "or all");
}

// A writable argv for `words`, ending in a null pointer, as main is given it.
std::vector<char *> argv_of(std::vector<std::string> &words)
{
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return argv;
}

// The arguments that mean the command line rather than the window, and the
// ones refused (status 2) before the bus is even looked for.
TEST(CommandLine, BadArgumentsEndWithTwoWithoutTheBus)
{
    const std::vector<std::vector<std::string>> bad = {
        {"quorvane", "--start"},
        {"quorvane", "--stop="},
        {"quorvane", "--json"},
        {"quorvane", "--status", "--start", "1"},
        {"quorvane", "--status", "-g"},
        {"quorvane", "--status", "extra"},
        {"quorvane", "--start", "1", "--json"},
        {"quorvane", "--restart"},
        {"quorvane", "--restart=", "1"},
        {"quorvane", "--restart", "1", "--stop", "2"},
        {"quorvane", "--history", "--since", "yesterday"},
        {"quorvane", "--csv", "--history", "--json"},
        {"quorvane", "--history", "--json", "--lines", "3"},
        {"quorvane", "--log", "-n"},
        {"quorvane", "--log", "--lines=-2"},
        {"quorvane", "-f", "--log", "--json"},
        {"quorvane", "--status", "--json", "-n", "3"},
        // What the terminal would take as its own commands is not passed on.
        {"quorvane", "--status", "\x1b]0;title\x07"},
        {"quorvane", "--log", "\x1b[2J"},
        {"quorvane", "--history", "\x1b[2J"},
        // Another computer: refused before any route is tried.
        {"quorvane", "--computer"},
        {"quorvane", "--computer=", "--status"},
        {"quorvane", "--computer", "lab"},
        {"quorvane", "--computer", "lab", "--computer", "attic", "--status"},
        {"quorvane", "--computer", "lab", "--status", "extra"},
        {"quorvane", "--computer", "-oProxyCommand=touch /tmp/x", "--status"},
        {"quorvane", "--computer", "\x1b[2J", "--status"},
    };
    for (auto words : bad) {
        std::vector<char *> args = argv_of(words);
        char **argv = args.data();
        const int argc = static_cast<int>(args.size()) - 1;
        EXPECT_EQ(qvctl_wanted(argc, argv), 1) << argv[1];
        testing::internal::CaptureStderr();
        EXPECT_EQ(qvctl_main(argc, argv), 2) << argv[1];
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("Try 'quorvane --help'."), std::string::npos) << said;
        EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
    }
    const std::vector<std::vector<std::string>> window = {
        {"quorvane"}, {"quorvane", "-g"}, {"quorvane", "foo", "-x"}, {"quorvane", "--statusx"}};
    for (auto words : window) {
        std::vector<char *> args = argv_of(words);
        EXPECT_EQ(qvctl_wanted(static_cast<int>(args.size()) - 1, args.data()), 0);
    }
}

} // namespace
