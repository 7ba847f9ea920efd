// The client table: creation, setters with their index checks and redraw
// requests, removal moving later records down, the full table.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "recorder.h"

namespace
{

// An empty table; messages go to the recording double.
class ClientTable : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qv_client_reset_table();
        setdbgflags = 31;
        qvutil_reset_mask();
        qvlog_attached = 1;
        session_complete = 0;
        qvrec_reset();
    }
    void TearDown() override
    {
        qv_client_reset_table();
        qvlog_attached = 0;
    }
    // Adds n clients named c0, c1, ... and forgets the calls this made.
    void add(int n)
    {
        for (int i = 0; i < n; i++) {
            int idx = -1;
            ASSERT_EQ(qv_client_new(&idx), QV_RC_OK);
            qv_client_set_hostname(idx, ("c" + std::to_string(idx)).c_str());
        }
        qvrec_reset();
    }
};

TEST_F(ClientTable, NewClientHasStartingValues)
{
    int idx = -7;
    ASSERT_EQ(qv_client_new(&idx), QV_RC_OK);
    EXPECT_EQ(idx, 0);
    EXPECT_EQ(qv_client_idx, 0);
    const qv_client_t *c = qv_client_get(0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->index, 0);
    EXPECT_EQ(c->autores, 1);
    EXPECT_EQ(c->delay, 600);
    EXPECT_EQ(c->user_stopped, 1);
    EXPECT_EQ(c->state, QV_STATE_STOPPED);
    EXPECT_EQ(c->pid, 0);
    EXPECT_EQ(c->died, 0);
    EXPECT_EQ(child_of(c).iotag, 0);
    EXPECT_EQ(c->units_done, 0);
    EXPECT_EQ(c->fft_len, 0);
    EXPECT_EQ(c->remove_work, 0);
    EXPECT_EQ(c->completed, 0.0F);
    EXPECT_EQ(c->cpu_time, 0.0F);
    EXPECT_EQ(child_of(c).ttyfp, nullptr);
    EXPECT_EQ(child_of(c).ptyfp, nullptr);
    EXPECT_EQ(child_of(c).partial_len, 0);
    for (char *text : {c->hostname, c->seticmd, c->account, c->version, c->platform, c->coords,
                       c->recdate, c->source, c->basefreq, c->task})
        EXPECT_EQ(text, nullptr);
    EXPECT_NE(c->serial, 0U);
    EXPECT_TRUE(qvrec_events.empty()) << "creating a client redraws nothing";
}

// One setter: how to call it, what it must redraw, what it must store.
struct setter_case {
    const char *name;
    std::function<qv_rc(int)> call;
    std::vector<std::string> redraws;
    std::function<bool(const qv_client_t &)> stored;
};

// Test names and failures show the case's name, not its bytes.
void PrintTo(const setter_case &c, std::ostream *os)
{
    *os << c.name;
}

const std::vector<std::string> row = {"status"};
const std::vector<std::string> details = {"details"};
const std::vector<std::string> both = {"status", "details"};
const std::vector<std::string> none = {};

#define TEXT_CASE(field, redraw)                                                                   \
    setter_case                                                                                    \
    {                                                                                              \
        "qv_client_set_" #field, [](int i) { return qv_client_set_##field(i, "v-" #field); },      \
            redraw, [](const qv_client_t &c) {                                                     \
                return c.field != nullptr && strcmp(c.field, "v-" #field) == 0;                    \
            }                                                                                      \
    }

std::vector<setter_case> setter_cases()
{
    return {
        TEXT_CASE(hostname, both),
        TEXT_CASE(seticmd, row),
        TEXT_CASE(account, row),
        TEXT_CASE(platform, details),
        TEXT_CASE(version, details),
        TEXT_CASE(coords, details),
        TEXT_CASE(recdate, details),
        TEXT_CASE(source, details),
        TEXT_CASE(basefreq, details),
        TEXT_CASE(task, details),
        {"qv_client_set_completed", [](int i) { return qv_client_set_completed(i, 42.5F); }, both,
         [](const qv_client_t &c) { return c.completed == 42.5F; }},
        {"qv_client_set_autores", [](int i) { return qv_client_set_autores(i, 7); }, row,
         [](const qv_client_t &c) { return c.autores == 7; }},
        {"qv_client_set_delay", [](int i) { return qv_client_set_delay(i, -3); }, row,
         [](const qv_client_t &c) { return c.delay == -3; }},
        {"qv_client_set_remove_work", [](int i) { return qv_client_set_remove_work(i, 1); }, none,
         [](const qv_client_t &c) { return c.remove_work == 1; }},
        {"qv_client_set_died", [](int i) { return qv_client_set_died(i, 1234); }, row,
         [](const qv_client_t &c) { return c.died == 1234; }},
        {"qv_client_set_user_stopped", [](int i) { return qv_client_set_user_stopped(i, 3); }, row,
         [](const qv_client_t &c) { return c.user_stopped == 3; }},
        {"qv_client_set_state", [](int i) { return qv_client_set_state(i, QV_STATE_CRASHED); }, row,
         [](const qv_client_t &c) { return c.state == QV_STATE_CRASHED; }},
        {"qv_client_set_dop_shift_rt", [](int i) { return qv_client_set_dop_shift_rt(i, -1.5F); },
         details, [](const qv_client_t &c) { return c.dop_shift_rt == -1.5F; }},
        {"qv_client_set_last_shift", [](int i) { return qv_client_set_last_shift(i, 2.25F); },
         details, [](const qv_client_t &c) { return c.last_shift == 2.25F; }},
        {"qv_client_set_fft_len", [](int i) { return qv_client_set_fft_len(i, 2047.9F); }, details,
         [](const qv_client_t &c) { return c.fft_len == 2047; }},
        {"qv_client_set_units_done", [](int i) { return qv_client_set_units_done(i, 9); }, none,
         [](const qv_client_t &c) { return c.units_done == 9; }},
        {"qv_client_set_cpu_time", [](int i) { return qv_client_set_cpu_time(i, 3.5F); }, none,
         [](const qv_client_t &c) { return c.cpu_time == 3.5F; }},
        {"qv_client_increment_work",
         [](int i) { return qv_client_increment_work(i); },
         {"session"},
         [](const qv_client_t &c) { return c.units_done == 1; }},
    };
}

// The kinds of calls recorded, in order ("status", "details", ...).
std::vector<std::string> call_kinds()
{
    std::vector<std::string> out;
    out.reserve(qvrec_events.size());
    for (const auto &c : qvrec_events)
        out.push_back(c.what);
    return out;
}

class Setter : public ClientTable, public ::testing::WithParamInterface<setter_case>
{
};

// With a good index: stored in that client only, and exactly its redraws.
TEST_P(Setter, StoresAndRequestsItsRedraws)
{
    const setter_case &s = GetParam();
    add(3);
    ASSERT_EQ(s.call(1), QV_RC_OK);
    EXPECT_TRUE(s.stored(qv_client_list[1]));
    EXPECT_FALSE(s.stored(qv_client_list[0]));
    EXPECT_FALSE(s.stored(qv_client_list[2]));
    EXPECT_EQ(call_kinds(), s.redraws);
    for (const auto &c : qvrec_events) {
        if (c.what != "session") {
            EXPECT_EQ(c.idx, 1);
        }
    }
}

// With -1 or one past the last client: result 1, its own name and the index
// in a level-8 message, nothing stored, nothing redrawn.
TEST_P(Setter, RefusesBadIndex)
{
    const setter_case &s = GetParam();
    add(3);
    ASSERT_EQ(qv_client_del(2), QV_RC_OK); // its slot stays, past the last client
    for (int bad : {-1, 2, 256}) {
        SCOPED_TRACE(bad);
        qvrec_reset();
        EXPECT_EQ(s.call(bad), QV_RC_BAD_INDEX);
        std::vector<qvrec_event> expected = {
            {"log", QV_LVL_ERROR,
             std::string(s.name) + "() BAD INDEX! (" + std::to_string(bad) + ")\n"}};
        EXPECT_EQ(qvrec_events, expected);
    }
    EXPECT_FALSE(s.stored(qv_client_list[0]));
    EXPECT_FALSE(s.stored(qv_client_list[1]));
    EXPECT_FALSE(s.stored(qv_client_list[2])) << "slot past the last client untouched";
}

INSTANTIATE_TEST_SUITE_P(All, Setter, ::testing::ValuesIn(setter_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Texts are private copies; empty text is not absent text; null makes it absent.
TEST_F(ClientTable, TextSettersCopyAndKeepEmptyApartFromAbsent)
{
    add(1);
    char buf[] = "first";
    ASSERT_EQ(qv_client_set_account(0, buf), QV_RC_OK);
    strcpy(buf, "XXXXX");
    EXPECT_STREQ(qv_client_get(0)->account, "first");
    ASSERT_EQ(qv_client_set_account(0, ""), QV_RC_OK);
    ASSERT_NE(qv_client_get(0)->account, nullptr);
    EXPECT_STREQ(qv_client_get(0)->account, "");
    ASSERT_EQ(qv_client_set_account(0, nullptr), QV_RC_OK);
    EXPECT_EQ(qv_client_get(0)->account, nullptr);
    // Setting a field to its own current text keeps it (no use after free).
    ASSERT_EQ(qv_client_set_hostname(0, qv_client_get(0)->hostname), QV_RC_OK);
    EXPECT_STREQ(qv_client_get(0)->hostname, "c0");
}

// The FFT length comes from a client's output: truncated toward zero, and
// values that are no int are held in range instead of converted blindly.
TEST_F(ClientTable, FftLengthTruncatedAndHeldInRange)
{
    add(1);
    const std::pair<float, int> cases[] = {
        {2047.9F, 2047},   {-1.5F, -1},         {0.0F, 0}, {1e20F, INT_MAX},
        {-1e20F, INT_MIN}, {INFINITY, INT_MAX}, {NAN, 0},
    };
    for (auto [in, out] : cases) {
        SCOPED_TRACE(in);
        ASSERT_EQ(qv_client_set_fft_len(0, in), QV_RC_OK);
        EXPECT_EQ(qv_client_get(0)->fft_len, out);
    }
}

TEST_F(ClientTable, IncrementWorkCountsClientAndSession)
{
    add(2);
    qv_client_increment_work(1);
    qv_client_increment_work(1);
    qv_client_increment_work(0);
    EXPECT_EQ(qv_client_get(1)->units_done, 2);
    EXPECT_EQ(qv_client_get(0)->units_done, 1);
    EXPECT_EQ(session_complete, 3);
}

TEST_F(ClientTable, GetAndDelRefuseBadIndex)
{
    EXPECT_EQ(qv_client_get(0), nullptr);
    EXPECT_EQ(qv_client_del(0), QV_RC_BAD_INDEX);
    std::vector<qvrec_event> on_empty = qvrec_events;
    add(1);
    qvrec_events.insert(qvrec_events.begin(), on_empty.begin(), on_empty.end());
    EXPECT_EQ(qv_client_get(-1), nullptr);
    EXPECT_EQ(qv_client_del(1), QV_RC_BAD_INDEX);
    std::vector<std::string> expected = {
        "qv_client_get() BAD INDEX REQUEST! (0)\n",
        "qv_client_del() BAD INDEX!\n",
        "qv_client_get() BAD INDEX REQUEST! (-1)\n",
        "qv_client_del() BAD INDEX!\n",
    };
    EXPECT_EQ(qvrec_log(), expected);
    for (const auto &c : qvrec_events)
        EXPECT_EQ(c.idx, QV_LVL_ERROR);
    EXPECT_EQ(qv_client_idx, 0);
}

// Removing a middle client moves the later ones down with everything they
// carry: texts, serial, partial output line.
TEST_F(ClientTable, RemovalMovesLaterRecordsDown)
{
    add(3);
    unsigned serial0 = qv_client_list[0].serial;
    unsigned serial1 = qv_client_list[1].serial;
    unsigned serial2 = qv_client_list[2].serial;
    qv_client_set_seticmd(2, "cmd2");
    strcpy(child_of(&qv_client_list[2]).partial, "half a li");
    child_of(&qv_client_list[2]).partial_len = 9;
    child_of(&qv_client_list[2]).partial_open = 1;
    qv_client_list[2].delay = 77;
    qvrec_reset();

    ASSERT_EQ(qv_client_del(1), QV_RC_OK);
    EXPECT_EQ(qv_client_idx, 1);
    const qv_client_t *moved = qv_client_get(1);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->index, 1);
    EXPECT_STREQ(moved->hostname, "c2");
    EXPECT_STREQ(moved->seticmd, "cmd2");
    EXPECT_EQ(moved->serial, serial2);
    EXPECT_EQ(std::string(child_of(moved).partial, child_of(moved).partial_len), "half a li");
    EXPECT_EQ(child_of(moved).partial_open, 1);
    EXPECT_EQ(moved->delay, 77);
    EXPECT_EQ(qv_client_find_serial(serial0), 0);
    EXPECT_EQ(qv_client_find_serial(serial1), -1);
    EXPECT_EQ(qv_client_find_serial(serial2), 1);
    // Announced once, after the move: whoever shows the list removes row 1.
    ASSERT_EQ(qvrec_events.size(), 1U);
    EXPECT_EQ(qvrec_events[0], (qvrec_event{"removed", 1, ""}));
    EXPECT_EQ(qvrec_events[0].serial, serial1);

    // A new client gets a serial no one ever had.
    int idx = -1;
    qv_client_new(&idx);
    EXPECT_NE(qv_client_list[idx].serial, serial1);
    EXPECT_NE(qv_client_list[idx].serial, serial2);
}

// A client put back at a place moves the later ones up, serial and all, and
// a place outside the table or a full table changes nothing.
TEST_F(ClientTable, NewAtAPlaceMovesLaterRecordsUp)
{
    add(3);
    const unsigned s1 = qv_client_list[1].serial;
    const unsigned s2 = qv_client_list[2].serial;
    qv_client_list[2].delay = 77;
    int idx = -1;
    ASSERT_EQ(qv_client_new_at(1, &idx), QV_RC_OK);
    EXPECT_EQ(idx, 1);
    EXPECT_EQ(qv_client_idx, 3);
    const qv_client_t *fresh = qv_client_get(1);
    EXPECT_EQ(fresh->index, 1);
    EXPECT_EQ(fresh->hostname, nullptr);
    EXPECT_EQ(fresh->delay, 600);
    EXPECT_NE(fresh->serial, s1);
    EXPECT_NE(fresh->serial, s2);
    for (int i = 0; i <= qv_client_idx; i++)
        EXPECT_EQ(qv_client_list[i].index, i);
    EXPECT_STREQ(qv_client_get(2)->hostname, "c1");
    EXPECT_STREQ(qv_client_get(3)->hostname, "c2");
    EXPECT_EQ(qv_client_get(3)->delay, 77);
    EXPECT_EQ(qv_client_find_serial(s1), 2);
    EXPECT_EQ(qv_client_find_serial(s2), 3);

    // At the end is the same as a new client; beyond it or before 0 is refused.
    ASSERT_EQ(qv_client_new_at(4, &idx), QV_RC_OK);
    EXPECT_EQ(idx, 4);
    for (int bad : {-1, 6}) {
        idx = 9;
        EXPECT_EQ(qv_client_new_at(bad, &idx), QV_RC_BAD_INDEX) << bad;
        EXPECT_EQ(idx, -1);
        EXPECT_EQ(qv_client_idx, 4);
    }
    // Past 256 clients the records move up the same way.
    qv_client_reset_table();
    add(300);
    ASSERT_EQ(qv_client_new_at(0, &idx), QV_RC_OK);
    EXPECT_EQ(qv_client_idx, 300);
    EXPECT_STREQ(qv_client_get(1)->hostname, "c0");
    EXPECT_STREQ(qv_client_get(300)->hostname, "c299");
    EXPECT_EQ(qv_client_get(300)->index, 300);
}

TEST_F(ClientTable, RemovingLastOnlyLowersIndex)
{
    add(2);
    ASSERT_EQ(qv_client_del(1), QV_RC_OK);
    EXPECT_EQ(qv_client_idx, 0);
    EXPECT_STREQ(qv_client_get(0)->hostname, "c0");
    EXPECT_EQ(qv_client_get(1), nullptr);
    ASSERT_EQ(qv_client_del(0), QV_RC_OK);
    EXPECT_EQ(qv_client_idx, -1);
}

// A removal is announced once the record is gone, with the slot it had and
// its serial, so that whoever shows the client (its row, its details window)
// lets go of it and of nothing else.
TEST_F(ClientTable, RemovalIsAnnouncedWithItsSerial)
{
    add(2);
    const unsigned first = qv_client_list[0].serial;
    const unsigned second = qv_client_list[1].serial;
    ASSERT_EQ(qv_client_del(0), QV_RC_OK);
    ASSERT_EQ(qvrec_events.size(), 1U);
    EXPECT_EQ(qvrec_events[0], (qvrec_event{"removed", 0, ""}));
    EXPECT_EQ(qvrec_events[0].serial, first);
    EXPECT_EQ(qv_client_get(0)->serial, second);
}

// The table has no fixed size: past 256 clients a new one is taken like the
// first, and a removal then moves the later records down as ever.
TEST_F(ClientTable, TableGrowsPast256)
{
    add(256);
    int idx = 5;
    ASSERT_EQ(qv_client_new(&idx), QV_RC_OK);
    EXPECT_EQ(idx, 256);
    EXPECT_EQ(qv_client_idx, 256);
    EXPECT_EQ(qv_client_get(256)->index, 256);
    EXPECT_NE(qv_client_get(256)->serial, qv_client_get(255)->serial);
    const unsigned last = qv_client_get(256)->serial;
    ASSERT_EQ(qv_client_del(0), QV_RC_OK);
    EXPECT_EQ(qv_client_find_serial(last), 255);
    EXPECT_STREQ(qv_client_get(254)->hostname, "c255");
    EXPECT_EQ(qv_client_get(256), nullptr);
}

TEST(ClientStates, NamesInOrder)
{
    const char *names[] = {"Stopped", "Working",        "Transferring",
                           "Crashed", "Not responding", "Waiting"};
    for (int i = 0; i < 6; i++)
        EXPECT_STREQ(qv_state_list[i], names[i]);
}

} // namespace
