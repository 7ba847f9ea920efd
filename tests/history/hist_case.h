// The fixture of the history's tests that record through the real parser:
// two clients in the table (alpha, logged in, and beta), the driven clocks,
// UTC, a database path in a fresh folder, and the log messages recorded.
#ifndef HIST_CASE_H
#define HIST_CASE_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hist_fixture.h"
#include "recorder.h"

namespace hist_test
{

// The log messages recorded so far that begin with `prefix`, checked to be
// warnings.
inline std::vector<std::string> said(const std::string &prefix)
{
    std::vector<std::string> out;
    for (const auto &c : qvrec_events)
        if (c.what == "log" && c.text.rfind(prefix, 0) == 0) {
            EXPECT_EQ(c.idx, QV_LVL_WARN) << c.text;
            out.push_back(c.text);
        }
    return out;
}

// The "history is off" messages reported so far.
inline std::vector<std::string> off_messages()
{
    return said("Work-unit history is off: ");
}

class HistTest : public ::testing::Test
{
  public:
    std::string dir, path;
    int a = -1, b = -1; // two clients

    void SetUp() override
    {
        use_fake_clocks();
        setenv("TZ", "UTC", 1);
        tzset();
        qv_client_reset_table();
        ASSERT_EQ(qv_client_new(&a), QV_RC_OK);
        ASSERT_EQ(qv_client_new(&b), QV_RC_OK);
        qv_client_set_hostname(a, "alpha");
        qv_client_set_seticmd(a, "ssh -t alpha setistart /usr/local/seti");
        qv_client_set_hostname(b, "beta");
        qv_client_set_seticmd(b, "ssh -t beta setistart /usr/local/seti");
        for (int i : {a, b}) {
            qv_client_list[i].user_stopped = 0;
            qv_client_list[i].state = QV_STATE_WORKING;
        }
        feed(a, {"Logged in as Alpha (alpha@example.org)"});
        qvlog_attached = 1;
        qvutil_reset_mask();
        dir = make_temp_dir();
        path = dir + "/data/quorvane/history.db";
        qvrec_reset();
    }

    void TearDown() override
    {
        qvhist_close();
        qv_client_reset_table();
        qvlog_attached = 0;
        qvrec_reset();
        remove_tree(dir);
    }

    std::vector<std::vector<std::string>> rows(const std::string &sql) const
    {
        return db_rows(path, sql);
    }

    qvhist_stats_t stats(int idx)
    {
        qvhist_stats_t s;
        qvhist_client_stats(idx, &s);
        return s;
    }
};

// Runs fn from a source of the default main loop, as the program's reads of
// its clients' output run, and then the loop's next iteration, which begins
// by writing what the dispatch gathered.
inline void run_in_dispatch(std::function<void()> fn)
{
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()> *>(data))();
            return G_SOURCE_REMOVE;
        },
        &fn, nullptr);
    g_main_context_iteration(nullptr, FALSE); // fn
    g_main_context_iteration(nullptr, FALSE); // the end of its dispatch
}

} // namespace hist_test

#endif
