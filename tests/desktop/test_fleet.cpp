// Many computers in one table: two engines, each on a private session bus
// in a HOME of its own, reached through a QUORVANE_RSH script that runs
// `quorvane --bridge` with that computer's environment (no ssh server).
// This process is the window: its own client beside the copies, its own
// run-control file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../history/hist_fixture.h"
#include "desktop/desktop.h"
#include "desktop/fleet.h"
#include "file_text.h"
#include "pump.h"

namespace
{

#ifdef QV_PROGRAM

bool alive(pid_t pid)
{
    return pid > 0 && kill(pid, 0) == 0;
}

// One computer: its HOME, its session bus and its engine.
struct computer {
    std::string name, home;
    GTestDBus *bus = nullptr;
    std::string address;
    GPid engine = 0;
};

class Fleet : public ::testing::Test
{
  protected:
    std::string dir;
    std::vector<computer> computers;

    void SetUp() override
    {
        char tmpl[] = "/tmp/qvfleet-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(mkdir((dir + "/bin").c_str(), 0700), 0);
        ASSERT_EQ(symlink(QV_PROGRAM, (dir + "/bin/quorvane").c_str()), 0);
        // ssh's stand-in: the options and the destination dropped, the
        // remote command run with that computer's environment.
        // A destination without an environment is a host ssh cannot find;
        // the remote command's words joined, for a shell there, as ssh does.
        std::string rsh = "#!/bin/sh\n"
                          "while [ $# -gt 0 ]; do case \"$1\" in\n"
                          "  -T) shift ;; -o) shift 2 ;; *) break ;; esac; done\n"
                          "dest=$1; shift\n";
        rsh.append("at='").append(dir).append("'\necho $$ > \"$at/$dest.rsh\"\n");
        rsh.append("if [ ! -f \"$at/$dest.env\" ]; then\n");
        rsh.append("  echo \"ssh: Could not resolve hostname $dest\" >&2; exit 255\nfi\n");
        rsh.append(". \"$at/$dest.env\"\nexec sh -c \"exec $*\"\n");
        write_file(dir + "/rsh", rsh);
        chmod((dir + "/rsh").c_str(), 0755);
        // The computers have no user unit of quorvane.
        write_file(dir + "/bin/systemctl",
                   "#!/bin/sh\necho \"Unit quorvane.service not found.\" >&2\n"
                   "exit 1\n");
        chmod((dir + "/bin/systemctl").c_str(), 0755);
        setenv("QUORVANE_RSH", (dir + "/rsh").c_str(), 1);
    }

    void TearDown() override
    {
        qvfleet_close();
        for (computer &c : computers) {
            if (c.engine > 0) {
                kill(c.engine, SIGTERM);
                int status = 0;
                (void)waitpid(c.engine, &status, 0);
            }
            g_test_dbus_down(c.bus);
            g_object_unref(c.bus);
        }
        unsetenv("QUORVANE_RSH");
        qvsettings_use_file(nullptr);
        qv_client_reset_table();
        ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }

    // A computer whose engine runs `clients` (host label, command) from its
    // run-control file, none started; without `engine`, its bus alone.
    void add_computer(const std::string &name,
                      const std::vector<std::pair<std::string, std::string>> &clients,
                      bool engine = true)
    {
        computer c;
        c.name = name;
        c.home = dir + "/" + name;
        for (const char *sub : {"", "/.config", "/.config/quorvane", "/run", "/state", "/data"})
            ASSERT_EQ(mkdir((c.home + sub).c_str(), 0700), 0);
        std::string rc;
        for (const auto &[host, cmd] : clients)
            rc.append("[").append(host).append("]\n  seticmd=").append(cmd).append("\n");
        write_file(c.home + "/.quorvanerc", rc);
        write_file(c.home + "/.config/quorvane/settings.ini", "[engine]\nstart=none\n");
        c.bus = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(c.bus);
        c.address = g_test_dbus_get_bus_address(c.bus);
        unsetenv("DBUS_SESSION_BUS_ADDRESS"); // this process needs none
        const std::vector<std::pair<std::string, std::string>> env = {
            {"HOME", c.home},
            {"XDG_CONFIG_HOME", c.home + "/.config"},
            {"XDG_STATE_HOME", c.home + "/state"},
            {"XDG_DATA_HOME", c.home + "/data"},
            {"XDG_RUNTIME_DIR", c.home + "/run"},
            {"DBUS_SESSION_BUS_ADDRESS", c.address},
            {"LC_ALL", "C"},
            {"LANGUAGE", "C"},
        };
        std::string sh = "export PATH='" + dir + "/bin':\"$PATH\"\n";
        gchar **envp = g_get_environ();
        envp = g_environ_unsetenv(envp, "DISPLAY");
        for (const auto &[k, v] : env) {
            sh.append("export ").append(k).append("='").append(v).append("'\n");
            envp = g_environ_setenv(envp, k.c_str(), v.c_str(), TRUE);
        }
        write_file(dir + "/" + name + ".env", sh);
        if (!engine) {
            g_strfreev(envp);
            computers.push_back(c);
            return;
        }
        std::string program = QV_PROGRAM;
        std::string headless = "--headless";
        gchar *argv[] = {program.data(), headless.data(), nullptr};
        GError *error = nullptr;
        ASSERT_TRUE(g_spawn_async(
            c.home.c_str(), argv, envp,
            static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
            nullptr, nullptr, &c.engine, &error))
            << error->message;
        g_strfreev(envp);
        computers.push_back(c);
    }

    static int find_host(const char *host)
    {
        for (int i = 0; i <= qv_client_idx; i++)
            if (qv_client_list[i].hostname != nullptr &&
                strcmp(qv_client_list[i].hostname, host) == 0)
                return i;
        return -1;
    }
    static const qv_client_t *host(const char *name)
    {
        const int i = find_host(name);
        return i >= 0 ? &qv_client_list[i] : nullptr;
    }
    static bool working(const char *name)
    {
        const qv_client_t *c = host(name);
        return c != nullptr && c->state == QV_STATE_WORKING && c->pid > 0;
    }
    pid_t rsh_of(const std::string &name) const
    {
        std::ifstream in(dir + "/" + name + ".rsh");
        pid_t pid = 0;
        in >> pid;
        return pid;
    }
    // Entries of computer n's engine in the log store that hold `text`.
    static int entries_of(int n, const std::string &text)
    {
        int found = 0;
        for (int i = 0; i < qvlog_count(); i++)
            if (qvlog_at(i)->computer == n && strstr(qvlog_at(i)->text, text.c_str()) != nullptr)
                found++;
        return found;
    }
    // Runs the command line on computer c's own bus.
    static void cli_on(const computer &c, std::vector<std::string> args)
    {
        std::string program = QV_PROGRAM;
        std::vector<gchar *> argv{program.data()};
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        gchar **envp = g_get_environ();
        envp = g_environ_setenv(envp, "DBUS_SESSION_BUS_ADDRESS", c.address.c_str(), TRUE);
        envp = g_environ_setenv(envp, "HOME", c.home.c_str(), TRUE);
        int status = -1;
        ASSERT_TRUE(g_spawn_sync(
            nullptr, argv.data(), envp,
            static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
            nullptr, nullptr, nullptr, nullptr, &status, nullptr));
        g_strfreev(envp);
        EXPECT_EQ(status, 0);
    }
};

// Both computers' clients in one table beside this one's, never in this
// computer's run-control file; a Start on a remote row runs on that
// computer only; a connection killed leaves that computer's client running
// and its rows in place, marked lost; tried again, the rows are refreshed
// where they are and the entries its engine made meanwhile are fetched;
// Start all reaches every computer, and closing leaves them running.
TEST_F(Fleet, EveryComputerInOneTableEachActingOnItsOwn)
{
    add_computer("alpha", {{"a1", std::string(QV_STANDIN) + " --speed 0.2"}});
    add_computer("beta", {{"b1", std::string(QV_STANDIN) + " --speed 0.2"}});
    const std::string here = dir + "/here";
    ASSERT_EQ(mkdir(here.c_str(), 0700), 0);
    qvsettings_use_file((here + "/settings.ini").c_str());
    std::string why;
    ASSERT_TRUE(qvcomputers_add("alpha", "alpha", &why)) << why;
    ASSERT_TRUE(qvcomputers_add("beta", "beta", &why)) << why;
    add_computer("gamma", {}, false);
    ASSERT_TRUE(qvcomputers_add("gamma", "gamma", &why)) << why;
    ASSERT_TRUE(qvcomputers_add("delta", "delta", &why)) << why; // ssh finds no such host
    const std::string rc = here + "/.quorvanerc";
    write_file(rc, "[h1]\n"); // this computer's client, without a command
    qvrc_init();
    ASSERT_EQ(qvrc_read(rc.c_str()), QV_RC_OK);
    qvlog_attached = 1;

    qvfleet_start();
    ASSERT_EQ(qvfleet_count(), 4);
    ASSERT_TRUE(pump_until([] { return qvfleet_connected() == 2; }, 60))
        << qvfleet_get(1).why << " / " << qvfleet_get(2).why;
    ASSERT_EQ(qv_client_idx, 2);
    ASSERT_NE(host("a1"), nullptr);
    ASSERT_NE(host("b1"), nullptr);
    EXPECT_EQ(host("h1")->computer, 0);
    EXPECT_EQ(host("a1")->computer, 1);
    EXPECT_EQ(host("b1")->computer, 2);
    EXPECT_GE(host("a1")->serial, 0x80000000U); // never one this process's engine gives
    EXPECT_NE(host("a1")->serial, host("b1")->serial);
    EXPECT_EQ(qvfleet_get(1).clients, 1);
    EXPECT_EQ(qvfleet_label(2), "beta");
    // The computer without an engine, and the one ssh cannot reach, say so
    // in their own words.
    ASSERT_TRUE(pump_until([] { return qvfleet_get(3).state == qvfleet_state::no_engine; }, 20));
    EXPECT_EQ(qvfleet_get(3).why, "no engine runs there");
    ASSERT_TRUE(pump_until([] { return qvfleet_get(4).state == qvfleet_state::failed; }, 20));
    EXPECT_NE(qvfleet_get(4).why.find("Could not resolve hostname delta"), std::string::npos)
        << qvfleet_get(4).why;
    EXPECT_GE(qvfleet_get(4).retry_in_s, 0);
    int clients = 0;
    int reached = 0;
    qvfleet_reach(&clients, &reached);
    EXPECT_EQ(clients, 3);
    EXPECT_EQ(reached, 3);

    // The file keeps this computer's client alone.
    ASSERT_EQ(qvrc_save(), QV_RC_OK);
    const std::string saved = read_file(rc);
    EXPECT_NE(saved.find("[h1]"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("a1"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("b1"), std::string::npos) << saved;

    // A Start on alpha's row: alpha's engine runs it, beta's nothing.
    const unsigned a1 = host("a1")->serial;
    qv_actions_get().start(a1);
    ASSERT_TRUE(pump_until([] { return working("a1"); }, 30));
    const pid_t a1_pid = host("a1")->pid;
    EXPECT_TRUE(alive(a1_pid));
    pump_until([] { return false; }, 1);
    EXPECT_EQ(host("b1")->state, QV_STATE_STOPPED);
    EXPECT_EQ(host("h1")->state, QV_STATE_STOPPED);

    // alpha's route killed: its rows stay, marked; its client runs on.
    const pid_t rsh = rsh_of("alpha");
    ASSERT_GT(rsh, 0);
    ASSERT_EQ(kill(rsh, SIGKILL), 0);
    ASSERT_TRUE(pump_until([] { return qvfleet_get(1).state == qvfleet_state::lost; }, 20));
    const qvfleet_computer_view lost = qvfleet_get(1);
    EXPECT_NE(lost.lost_since, 0);
    EXPECT_GE(lost.retry_in_s, 0);
    EXPECT_LE(lost.retry_in_s, 300);
    EXPECT_EQ(qvfleet_get(2).state, qvfleet_state::connected);
    ASSERT_NE(host("a1"), nullptr);
    EXPECT_EQ(host("a1")->serial, a1);
    pump_until([] { return false; }, 1);
    EXPECT_TRUE(alive(a1_pid)) << "a drop stopped the remote client";

    // Meanwhile on alpha: its client stopped from its own command line.
    cli_on(computers[0], {"--stop", "a1"});
    EXPECT_EQ(entries_of(1, "Command line: stop a1"), 0);
    qvfleet_retry_now(1);
    ASSERT_TRUE(pump_until([] { return qvfleet_get(1).state == qvfleet_state::connected; }, 30))
        << qvfleet_get(1).why;
    ASSERT_TRUE(pump_until([] { return host("a1") != nullptr && host("a1")->pid <= 0; }, 20));
    EXPECT_EQ(host("a1")->serial, a1); // refreshed where it is
    EXPECT_EQ(entries_of(1, "Command line: stop a1"), 1);
    EXPECT_EQ(qv_client_idx, 2);

    // A client put back on beta (Undo of its removal) is beta's engine's.
    qv_client_settings back;
    back.fields = QV_F_HOSTNAME | QV_F_SETICMD;
    back.has_hostname = back.has_seticmd = true;
    back.hostname = "b2";
    back.seticmd = "true";
    EXPECT_EQ(qvfleet_add(2, back, -1), QVVIEW_PENDING);
    ASSERT_TRUE(pump_until([] { return host("b2") != nullptr; }, 20));
    EXPECT_EQ(host("b2")->computer, 2);
    EXPECT_NE(read_file(computers[1].home + "/.quorvanerc").find("[b2]"), std::string::npos);
    ASSERT_EQ(qvrc_save(), QV_RC_OK);
    EXPECT_EQ(read_file(rc).find("b2"), std::string::npos);

    // Start all: every computer's clients.
    qv_actions_get().start_all();
    ASSERT_TRUE(pump_until([] { return working("a1") && working("b1"); }, 30));
    const pid_t b1_pid = host("b1")->pid;

    // gamma's engine started through the route (it has no user unit): the
    // window attaches to it as it takes the name.
    bool started = false;
    std::string start_why = "not answered";
    qvfleet_start_engine(3, [&](bool ok, const std::string &w) {
        started = ok;
        start_why = w;
    });
    ASSERT_TRUE(pump_until([] { return qvfleet_get(3).state == qvfleet_state::connected; }, 30))
        << start_why << " / " << qvfleet_get(3).why;
    EXPECT_TRUE(started) << start_why;
    // A remote command that fails is told as a failure, in its own words.
    bool enabled = true;
    std::string enable_why;
    bool enable_done = false;
    qvfleet_enable_at_boot(3, [&](bool ok, const std::string &w) {
        enabled = ok;
        enable_why = w;
        enable_done = true;
    });
    ASSERT_TRUE(pump_until([&] { return enable_done; }, 30));
    EXPECT_FALSE(enabled);
    EXPECT_EQ(enable_why, "Unit quorvane.service not found.");
    cli_on(computers[2], {"--quit"});

    // alpha taken off the list: beta now has its number, and what alpha's
    // engine logged still names alpha, not the computer with its old number.
    const pid_t a1_now = host("a1")->pid;
    ASSERT_TRUE(qvcomputers_remove("alpha"));
    qvfleet_reload();
    EXPECT_EQ(qvfleet_label(1), "beta");
    EXPECT_EQ(host("a1"), nullptr);
    int named = 0;
    for (int i = 0; i < qvlog_count(); i++) {
        if (strstr(qvlog_at(i)->text, "Command line: stop a1") != nullptr) {
            EXPECT_EQ(qvfleet_origin_label(qvlog_at(i)->computer), "alpha");
            named++;
        }
    }
    EXPECT_EQ(named, 1);
    // and what beta's engine logs under its new number names beta.
    ASSERT_TRUE(pump_until([] { return qvfleet_get(1).state == qvfleet_state::connected; }, 30))
        << qvfleet_get(1).why;
    cli_on(computers[1], {"--start", "b1"}); // already at work: it runs on
    ASSERT_TRUE(pump_until(
        [] {
            for (int i = 0; i < qvlog_count(); i++)
                if (strstr(qvlog_at(i)->text, "Command line: start b1") != nullptr)
                    return true;
            return false;
        },
        20));
    for (int i = 0; i < qvlog_count(); i++) {
        if (strstr(qvlog_at(i)->text, "Command line: start b1") != nullptr) {
            EXPECT_EQ(qvfleet_origin_label(qvlog_at(i)->computer), "beta");
        }
    }

    qvfleet_close();
    pump_until([] { return false; }, 1);
    EXPECT_TRUE(alive(b1_pid)) << "closing the window stopped a remote client";
    EXPECT_TRUE(alive(a1_now)) << "taking a computer off the list stopped its client";
}

// Each computer's history through its own engine, over the route: its
// clients' figures and its recorded units, as that engine reads its file;
// none asked of a computer while its connection is lost.
TEST_F(Fleet, EachComputersHistoryThroughItsEngine)
{
    const std::string cmd = std::string(QV_STANDIN) + " --speed 0.2";
    add_computer("alpha", {{"a1", cmd}});
    add_computer("beta", {{"b1", cmd}});
    const std::string here = dir + "/here";
    ASSERT_EQ(mkdir(here.c_str(), 0700), 0);
    qvsettings_use_file((here + "/settings.ini").c_str());
    std::string why;
    ASSERT_TRUE(qvcomputers_add("alpha", "alpha", &why)) << why;
    ASSERT_TRUE(qvcomputers_add("beta", "beta", &why)) << why;
    qvfleet_start();
    ASSERT_TRUE(pump_until([] { return qvfleet_connected() == 2; }, 60))
        << qvfleet_get(1).why << " / " << qvfleet_get(2).why;
    // alpha's engine has recorded a unit of a1 an hour ago, and its totals.
    const std::string db = computers[0].home + "/data/quorvane/history.db";
    const std::string t = std::to_string(time(nullptr) - 3600);
    const std::string sql =
        "INSERT INTO clients(hostname, seticmd) SELECT 'a1', '" + cmd +
        "' WHERE NOT EXISTS (SELECT 1 FROM clients WHERE hostname = 'a1');"
        "INSERT INTO units(client, account, started, finished, wall, pct_start, pct_end,"
        " ended) SELECT min(id), 'a1@example.org', " +
        t + " - 600, " + t +
        ", 600, 0, 100, 'done' FROM clients WHERE hostname = 'a1';"
        "INSERT INTO totals(client, at, units, cpu_hours) SELECT min(id), " +
        t + ", 12, 3.5 FROM clients WHERE hostname = 'a1';";
    // Once the engine has made its file and schema.
    bool written = false;
    ASSERT_TRUE(pump_until(
        [&] { return written || (written = hist_test::db_exec(db, "BEGIN;" + sql + "COMMIT;")); },
        20));

    std::vector<qvctl_figures> got(3);
    int answers = 0;
    for (int n : {1, 2}) {
        ASSERT_NE(qvfleet_connection(n), nullptr);
        qvctl_figures_fetch(
            qvfleet_connection(n), nullptr, 20000,
            [&got, &answers, n](bool ok, const std::string &why, const qvctl_figures &f) {
                EXPECT_TRUE(ok) << why;
                got[static_cast<size_t>(n)] = f;
                answers++;
            });
    }
    ASSERT_TRUE(pump_until([&] { return answers == 2; }, 30));
    ASSERT_EQ(got[1].clients.size(), 1U);
    EXPECT_EQ(got[1].clients[0].host, "a1");
    EXPECT_EQ(got[1].clients[0].stats.units_7d, 1);
    EXPECT_EQ(got[1].clients[0].stats.totals_known, 1);
    EXPECT_EQ(got[1].clients[0].stats.total_units, 12);
    EXPECT_DOUBLE_EQ(got[1].clients[0].stats.cpu_hours, 3.5);
    ASSERT_EQ(got[2].clients.size(), 1U);
    EXPECT_EQ(got[2].clients[0].host, "b1");
    EXPECT_EQ(got[2].clients[0].stats.units_7d, 0);

    // alpha's units, read a page at a time from its engine.
    std::string words[] = {"quorvane", "--history", "--json"};
    char *argv[] = {words[0].data(), words[1].data(), words[2].data()};
    FILE *out = tmpfile();
    FILE *err = tmpfile();
    int status = -1;
    bool done = false;
    std::thread reader([&] {
        status = qvcli_history_over(qvfleet_connection(1), 3, argv, out, err);
        done = true;
    });
    pump_until([&] { return done; }, 30);
    reader.join();
    const std::string listed = read_stream(out);
    EXPECT_EQ(status, 0) << read_stream(err);
    EXPECT_NE(listed.find("\"host\": \"a1\""), std::string::npos) << listed;
    EXPECT_NE(listed.find("\"time\": 600, \"ended\": \"done\""), std::string::npos) << listed;

    // alpha's route killed: nothing to ask it by until it is back.
    ASSERT_EQ(kill(rsh_of("alpha"), SIGKILL), 0);
    ASSERT_TRUE(pump_until([] { return qvfleet_get(1).state == qvfleet_state::lost; }, 20));
    EXPECT_EQ(qvfleet_connection(1), nullptr);
    EXPECT_NE(qvfleet_connection(2), nullptr);
}

#endif // QV_PROGRAM

} // namespace
