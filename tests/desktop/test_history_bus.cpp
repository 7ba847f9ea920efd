// Another computer's history read through its engine's control object on a
// private session bus: `--history` over the bus prints what it prints from
// the file, in every format and selection, across many pages; and the
// figures each client's row shows arrive as the engine read them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../history/hist_fixture.h"
#include "desktop/desktop.h"
#include "file_text.h"
#include "pump.h"

using namespace hist_test;

namespace
{

struct result {
    int status = -1;
    std::string out, err;
    bool operator==(const result &) const = default;
};

std::ostream &operator<<(std::ostream &os, const result &r)
{
    return os << "status " << r.status << "\n--- out\n" << r.out << "--- err\n" << r.err;
}

// The engine's side: the control object exported on a private bus under
// the program's name, as a running engine has it.
class HistoryBus : public ::testing::Test
{
  protected:
    static GTestDBus *dbus;
    static GDBusConnection *caller; // the window's or command line's end
    static std::string suite_dir;
    std::string dir, path;

    static void SetUpTestSuite()
    {
        suite_dir = make_temp_dir();
        setenv("XDG_DATA_HOME", suite_dir.c_str(), 1);
        dbus = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(dbus);
        ASSERT_EQ(qvctl_export(QVCTL_OBJECT_PATH), QV_RC_OK);
        GDBusConnection *engine = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(engine, nullptr);
        GVariant *owned = g_dbus_connection_call_sync(
            engine, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", QVCTL_APP_ID, 0U), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        ASSERT_NE(owned, nullptr);
        g_variant_unref(owned);
        g_object_unref(engine);
        const auto flags =
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        caller = g_dbus_connection_new_for_address_sync(g_test_dbus_get_bus_address(dbus), flags,
                                                        nullptr, nullptr, nullptr);
        ASSERT_NE(caller, nullptr);
    }

    static void TearDownTestSuite()
    {
        g_object_unref(caller);
        // The control object keeps the process's session bus connection
        // for good: the bus is stopped under it, and its GTestDBus left to
        // the end of the process (letting it go would wait for that
        // connection to be released).
        g_test_dbus_stop(dbus);
        remove_tree(suite_dir);
    }

    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        // The engine reads the history it keeps: with none opened in this
        // process, the default file under XDG_DATA_HOME (which GLib reads
        // once: the same folder for every test).
        dir = suite_dir + "/quorvane";
        ASSERT_EQ(g_mkdir_with_parents(dir.c_str(), 0700), 0);
        path = dir + "/history.db";
        ASSERT_TRUE(
            db_exec(path, read_file(std::string(QV_SOURCE_DIR) + "/tests/data/history-v1.sql")));
    }

    void TearDown() override
    {
        qvhist_close();
        qv_client_reset_table();
        remove_tree(dir);
    }

    static std::vector<std::string> words_of(const std::vector<const char *> &args)
    {
        std::vector<std::string> words = {"quorvane", "--history"};
        words.insert(words.end(), args.begin(), args.end());
        return words;
    }

    template <typename F>
    static result capture(const std::vector<const char *> &args, F run)
    {
        std::vector<std::string> words = words_of(args);
        std::vector<char *> argv;
        argv.reserve(words.size());
        for (auto &w : words)
            argv.push_back(w.data());
        FILE *out = tmpfile();
        FILE *err = tmpfile();
        result r;
        r.status = run(static_cast<int>(argv.size()), argv.data(), out, err);
        r.out = read_stream(out);
        r.err = read_stream(err);
        return r;
    }

    result local(const std::vector<const char *> &args)
    {
        return capture(args, [this](int argc, char **argv, FILE *out, FILE *err) {
            return qvcli_history_main(argc, argv, out, err, path.c_str());
        });
    }

    // Through the bus: the command line's calls wait for their answers, so
    // they run in a thread of their own while this one runs the engine's
    // main loop.
    static result remote(const std::vector<const char *> &args)
    {
        return capture(args, [](int argc, char **argv, FILE *out, FILE *err) {
            std::atomic<bool> done{false};
            int status = -1;
            std::thread t([&] {
                status = qvcli_history_over(caller, argc, argv, out, err);
                done = true;
            });
            pump_until([&] { return done.load(); }, 60);
            t.join();
            return status;
        });
    }
};

GTestDBus *HistoryBus::dbus = nullptr;
GDBusConnection *HistoryBus::caller = nullptr;
std::string HistoryBus::suite_dir;

TEST_F(HistoryBus, ListingOverTheBusIsTheListingOfTheFile)
{
    const std::vector<std::vector<const char *>> cases = {
        {},
        {"--csv"},
        {"--json"},
        {"--since", "2026-12-10 12:20"},
        {"--since", "2030-01-01", "--json"}, // nothing selected
        {"--client", "beta"},
        {"--client", "ssh -t alpha setistart /usr/local/seti", "--csv"},
        {"--client", "gamma"}, // no such client: 2, said as the file's listing says it
        {"--csv", "--json"},   // bad arguments, before anything is asked
    };
    for (const auto &args : cases) {
        std::string said;
        for (const char *a : args)
            said += std::string(a) + " ";
        const result want = local(args);
        EXPECT_EQ(remote(args), want) << said;
    }
    EXPECT_EQ(local({"--client", "gamma"}).status, 2);
}

TEST_F(HistoryBus, ManyPagesReadAsOneListing)
{
    // 2,500 more units: three pages, the last one short.
    ASSERT_TRUE(db_exec(path, "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n"
                              " WHERE k < 2500) INSERT INTO units(client, account, started,"
                              " finished, wall, ended) SELECT 1 + k % 2, 'many@example.org',"
                              " 1796910000 + k * 60, 1796910000 + k * 60 + 50, 50.0, 'done'"
                              " FROM n"));
    for (const std::vector<const char *> &args :
         {std::vector<const char *>{"--csv"}, {}, {"--client", "beta", "--json"}}) {
        const result want = local(args);
        ASSERT_EQ(want.status, 0) << want.err;
        EXPECT_EQ(remote(args), want) << (args.empty() ? "" : args[0]);
    }
    const result all = remote({"--csv"});
    EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 1 + 7 + 2500);
}

TEST_F(HistoryBus, FiguresArriveAsTheEngineReadThem)
{
    use_fake_clocks();
    advance(3600); // an hour after the last unit of the file
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    const char *names[][2] = {{"alpha", "ssh -t alpha setistart /usr/local/seti"},
                              {"beta", "ssh -t beta setistart /usr/local/seti"},
                              {"new", "setiathome"}}; // nothing recorded yet
    for (const auto &n : names) {
        int idx = -1;
        ASSERT_EQ(qv_client_new(&idx), QV_RC_OK);
        qv_client_set_hostname(idx, n[0]);
        qv_client_set_seticmd(idx, n[1]);
    }
    bool answered = false;
    bool ok = false;
    qvctl_figures got;
    qvctl_figures_fetch(caller, nullptr, 10000,
                        [&](bool fine, const std::string &why, const qvctl_figures &f) {
                            answered = true;
                            ok = fine;
                            got = f;
                            EXPECT_EQ(why, "");
                        });
    ASSERT_TRUE(pump_until([&] { return answered; }, 20));
    ASSERT_TRUE(ok);
    EXPECT_EQ(got.read, 0);
    ASSERT_EQ(got.clients.size(), 3U);
    for (int i = 0; i < 3; i++) {
        const qvctl_client_figures &c = got.clients[static_cast<size_t>(i)];
        qvhist_stats_t want;
        ASSERT_EQ(qvhist_client_stats(i, &want), QV_RC_OK);
        SCOPED_TRACE(c.host);
        EXPECT_EQ(c.serial, qv_client_list[i].serial);
        EXPECT_EQ(c.host, names[i][0]);
        EXPECT_EQ(c.command, names[i][1]);
        EXPECT_EQ(c.stats.units_24h, want.units_24h);
        EXPECT_EQ(c.stats.units_7d, want.units_7d);
        EXPECT_EQ(c.stats.units_30d, want.units_30d);
        EXPECT_DOUBLE_EQ(c.stats.units_per_day, want.units_per_day);
        EXPECT_DOUBLE_EQ(c.stats.mean_unit, want.mean_unit);
        EXPECT_EQ(c.stats.last_finished, want.last_finished);
        EXPECT_EQ(c.stats.totals_known, want.totals_known);
        EXPECT_EQ(c.stats.total_units, want.total_units);
        EXPECT_DOUBLE_EQ(c.stats.cpu_hours, want.cpu_hours);
        EXPECT_EQ(c.stats.totals_at, want.totals_at);
        EXPECT_EQ(std::vector<int>(c.stats.per_day, c.stats.per_day + QVHIST_DAYS),
                  std::vector<int>(want.per_day, want.per_day + QVHIST_DAYS));
    }
    // What makes the comparison worth it: alpha's two units today and its
    // totals, beta with none, the new client with nothing known.
    EXPECT_EQ(got.clients[0].stats.per_day[QVHIST_DAYS - 1], 2);
    EXPECT_EQ(got.clients[0].stats.total_units, 42);
    EXPECT_EQ(got.clients[1].stats.totals_known, 0);
    EXPECT_LT(got.clients[2].stats.mean_unit, 0);
}

} // namespace
