// The route to another computer, with QUORVANE_RSH naming a script in place
// of ssh: the command made (options split at spaces, remote words kept
// whole), a bus connection over the child's pipes to a private bus, a
// failure told in the child's own words, a destination ssh would take for
// an option never run, and the child reaped, killed with its connection or
// its cancelled attempt, and holding no descriptor of ours.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/fleet.h"
#include "file_text.h"
#include "pump.h"

namespace
{

// Whether the process is gone, reaped (a zombie still answers kill 0).
bool gone(GPid pid)
{
    return kill(pid, 0) != 0 && errno == ESRCH;
}

class Rsh : public ::testing::Test
{
  protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/qvrsh-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        unsetenv("QUORVANE_RSH");
    }
    void TearDown() override
    {
        unsetenv("QUORVANE_RSH");
        ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    // A stand-in for ssh: `body` runs with the arguments ssh would get.
    std::string script(const std::string &name, const std::string &body)
    {
        std::string path = dir + "/" + name;
        write_file(path, "#!/bin/sh\n" + body + "\n");
        chmod(path.c_str(), 0755);
        return path;
    }

    struct outcome {
        bool done = false;
        GDBusConnection *conn = nullptr;
        std::string why;
        GPid pid = 0;
    };
    // Connects to dest and waits for the answer.
    outcome connect(const std::string &dest, GCancellable *cancel = nullptr)
    {
        auto o = std::make_shared<outcome>();
        qvrsh_connect(dest, cancel, [o](GDBusConnection *c, const std::string &why, GPid pid) {
            o->done = true;
            o->conn = c;
            o->why = why;
            o->pid = pid;
        });
        EXPECT_TRUE(pump_until([&] { return o->done; }, 20));
        return *o;
    }
};

TEST_F(Rsh, TheCommandIsSshOrQuorvaneRshSplitAtSpaces)
{
    const std::vector<std::string> options = {
        "-T", "-o", "BatchMode=yes", "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3"};
    struct {
        const char *rsh; // null: unset
        std::vector<std::string> head;
    } cases[] = {
        {nullptr, {"ssh"}},
        {"", {"ssh"}},
        {"ssh -F /home/me/.ssh/quorvane config", {"ssh", "-F", "/home/me/.ssh/quorvane", "config"}},
        {"  /opt/ssh   -p 2222 ", {"/opt/ssh", "-p", "2222"}},
        {"ssh;touch /tmp/x", {"ssh;touch", "/tmp/x"}},
    };
    for (const auto &c : cases) {
        if (c.rsh != nullptr)
            setenv("QUORVANE_RSH", c.rsh, 1);
        else
            unsetenv("QUORVANE_RSH");
        std::vector<std::string> want = c.head;
        want.insert(want.end(), options.begin(), options.end());
        want.insert(want.end(), {"me@lab", "quorvane", "--bridge"});
        EXPECT_EQ(qvrsh_argv("me@lab", {"quorvane", "--bridge"}), want) << c.rsh;
    }
    // The remote shell reads each word back as it was given.
    unsetenv("QUORVANE_RSH");
    const auto argv = qvrsh_argv("lab", {"quorvane", "--log", "--client", "my box; rm -rf ~", ""});
    ASSERT_EQ(argv.size(), 14U);
    EXPECT_EQ(argv[9], "quorvane");
    EXPECT_EQ(argv[10], "--log");
    EXPECT_EQ(argv[12], "'my box; rm -rf ~'");
    EXPECT_EQ(argv[13], "''");
}

TEST_F(Rsh, AConnectionOverThePipesReachesTheRemoteBusAndEndsItsChild)
{
    GTestDBus *bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
    // A descriptor of ours that the route's child must not hold.
    const int stray = open("/dev/null", O_RDONLY); // no O_CLOEXEC on purpose
    ASSERT_GE(stray, 0);
    const std::string fds = dir + "/fds";
    setenv("QUORVANE_RSH",
           script("rsh", "ls /proc/$$/fd > " + fds +
                             "; echo 'Warning: Permanently added lab' >&2"
                             "; exec systemd-stdio-bridge --bus-path='" +
                             g_test_dbus_get_bus_address(bus) + "'")
               .c_str(),
           1);
    outcome o = connect("lab");
    ASSERT_NE(o.conn, nullptr) << o.why;
    ASSERT_GT(o.pid, 0);
    GVariant *names = g_dbus_connection_call_sync(o.conn, "org.freedesktop.DBus",
                                                  "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    EXPECT_NE(names, nullptr);
    if (names != nullptr)
        g_variant_unref(names);
    // What it says on the way is kept, for the why of a connection lost.
    EXPECT_TRUE(pump_until([&] { return !qvrsh_last_words(o.conn).empty(); }));
    EXPECT_EQ(qvrsh_last_words(o.conn), "Warning: Permanently added lab");
    const std::string held = read_file(fds);
    EXPECT_EQ(held.find(std::to_string(stray) + "\n"), std::string::npos) << held;
    close(stray);

    // Closed: its child is killed and reaped.
    EXPECT_FALSE(gone(o.pid));
    g_dbus_connection_close_sync(o.conn, nullptr, nullptr);
    EXPECT_TRUE(pump_until([&] { return gone(o.pid); }, 10));
    g_object_unref(o.conn);

    // Its child killed (the route dropped): the connection says so, and
    // writing to the pipe it had costs this process nothing.
    o = connect("lab");
    ASSERT_NE(o.conn, nullptr) << o.why;
    bool closed = false;
    g_signal_connect(o.conn, "closed",
                     G_CALLBACK(+[](GDBusConnection *, gboolean, GError *, gpointer data) {
                         *static_cast<bool *>(data) = true;
                     }),
                     &closed);
    ASSERT_EQ(kill(o.pid, SIGKILL), 0);
    EXPECT_TRUE(pump_until([&] { return gone(o.pid); }, 10));
    GError *err = nullptr;
    GVariant *none = g_dbus_connection_call_sync(
        o.conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ListNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    EXPECT_EQ(none, nullptr);
    if (err != nullptr)
        g_error_free(err);
    EXPECT_TRUE(pump_until([&] { return closed; }, 10));
    g_object_unref(o.conn);

    // Let go without a close: the same.
    o = connect("lab");
    ASSERT_NE(o.conn, nullptr) << o.why;
    g_object_unref(o.conn);
    EXPECT_TRUE(pump_until([&] { return gone(o.pid); }, 10));
    g_test_dbus_down(bus);
    g_object_unref(bus);
}

TEST_F(Rsh, AFailureIsToldInTheChildsOwnWordsAndTheChildIsReaped)
{
    struct {
        const char *body;
        const char *why;
    } cases[] = {
        {"echo 'debug1: Reading configuration data' >&2\n"
         "echo 'Host key verification failed.' >&2; exit 255",
         "debug1: Reading configuration data; Host key verification failed."},
        {"printf 'ssh: connect to host lab port 22: Connection refused\\r\\n' >&2; exit 255",
         "ssh: connect to host lab port 22: Connection refused"},
        {"echo 'sh: 1: quorvane: not found' >&2; exit 127", "sh: 1: quorvane: not found"},
        // What the remote bridge says, once the login worked.
        {"echo 'quorvane: no session bus here' >&2; exit 3", "quorvane: no session bus here"},
        // Its own words are printable, never an escape sequence.
        {"printf 'bad \\033[31mred\\n' >&2; exit 1", "bad ?[31mred"},
        {"exit 5", "ended with status 5"},
    };
    for (const auto &c : cases) {
        setenv("QUORVANE_RSH", script("rsh", c.body).c_str(), 1);
        const outcome o = connect("lab");
        EXPECT_EQ(o.conn, nullptr);
        EXPECT_NE(o.why.find(c.why), std::string::npos) << c.body << "\n" << o.why;
        // (0 when it ended before its id could be read: reaped already.)
        EXPECT_TRUE(o.pid == 0 || gone(o.pid)) << "not reaped: " << c.body;
    }
}

TEST_F(Rsh, ADestinationSshWouldTakeForAnOptionIsNeverRun)
{
    const std::string ran = dir + "/ran";
    setenv("QUORVANE_RSH", script("rsh", "touch " + ran).c_str(), 1);
    for (const char *dest : {"-oProxyCommand=touch /tmp/x", "lab box", ""}) {
        const outcome o = connect(dest);
        EXPECT_EQ(o.conn, nullptr);
        EXPECT_FALSE(o.why.empty()) << dest;
        bool finished = false;
        int status = 0;
        qvrsh_run(dest, {"true"}, [&](int s, const std::string &) {
            status = s;
            finished = true;
        });
        ASSERT_TRUE(pump_until([&] { return finished; }));
        EXPECT_EQ(status, -1);
    }
    EXPECT_FALSE(g_file_test(ran.c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(Rsh, ACancelledAttemptKillsItsChild)
{
    const std::string pidfile = dir + "/pid";
    setenv("QUORVANE_RSH", script("rsh", "echo $$ > " + pidfile + "; exec sleep 60").c_str(), 1);
    GCancellable *cancel = g_cancellable_new();
    bool done = false;
    GDBusConnection *conn = nullptr;
    qvrsh_connect("lab", cancel, [&](GDBusConnection *c, const std::string &, GPid) {
        conn = c;
        done = true;
    });
    ASSERT_TRUE(pump_until([&] { return !read_file(pidfile).empty(); }));
    const GPid pid = static_cast<GPid>(std::stoi(read_file(pidfile)));
    g_cancellable_cancel(cancel);
    ASSERT_TRUE(pump_until([&] { return done; }));
    EXPECT_EQ(conn, nullptr);
    EXPECT_TRUE(pump_until([&] { return gone(pid); }, 10));
    g_object_unref(cancel);
}

TEST_F(Rsh, ARemoteCommandGivesItsStatusAndWhatItPrinted)
{
    setenv("QUORVANE_RSH",
           script("rsh", "while [ $# -gt 1 ]; do shift; done; echo out \"$1\"; echo err >&2; "
                         "exit 3")
               .c_str(),
           1);
    bool finished = false;
    int status = -2;
    std::string output;
    qvrsh_run("lab", {"systemctl", "--user", "start quorvane"}, [&](int s, const std::string &o) {
        status = s;
        output = o;
        finished = true;
    });
    ASSERT_TRUE(pump_until([&] { return finished; }, 10));
    EXPECT_EQ(status, 3);
    EXPECT_EQ(output, "out 'start quorvane'\nerr\n");
}

// In a program that runs clients, the child-exit handling reaps its own
// children only: a remote command's status is the command's, never taken
// from GLib first (it would read as 0, a failure told as success), and its
// own ended children are still reaped while another's waits for its owner.
TEST_F(Rsh, TheClientsReapingLeavesTheRoutesChildrenToTheirOwner)
{
    ASSERT_EQ(qvproc_init(), QV_RC_OK);
    setenv("QUORVANE_RSH", script("rsh", "exit 3").c_str(), 1);
    for (int i = 0; i < 40; i++) {
        bool finished = false;
        int status = -2;
        qvrsh_run("lab", {"true"}, [&](int s, const std::string &) {
            status = s;
            finished = true;
        });
        ASSERT_TRUE(pump_until([&] { return finished; }, 10));
        EXPECT_EQ(status, 3) << "run " << i;
    }
    // Another's ended child is left to its owner; one of this program's own
    // that ended behind it is reaped once the owner has taken it, without
    // a signal of its own to say so.
    const pid_t other = fork();
    if (other == 0)
        _exit(0);
    qvproc_child_not_ours(other);
    const pid_t own = fork();
    if (own == 0)
        _exit(0);
    pump_until([] { return false; }, 1);
    siginfo_t info{};
    EXPECT_EQ(waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, other);
    int status = 0;
    EXPECT_EQ(waitpid(other, &status, 0), other);
    qvproc_child_reaped(other);
    EXPECT_TRUE(pump_until([&] { return gone(own); }, 10));
}

} // namespace
