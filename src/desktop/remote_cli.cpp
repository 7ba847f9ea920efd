// The command line's way to another computer: `quorvane --computer NAME
// VERB ...`. Commands to the engine go over the same route a window takes (a
// bus connection through ssh and the remote bridge); those that read the
// remote computer's own files (--log, --history) are run by the quorvane
// there, through ssh, their output passed on as it comes.
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "desktop/desktop.h"
#include "desktop/fleet.h"

namespace
{

// How long the command line waits for the route to be made.
constexpr guint connect_timeout_s = 60;

struct waiting {
    GMainLoop *loop = nullptr;
    GDBusConnection *conn = nullptr;
    std::string why;
    bool done = false;
};

gboolean connect_timed_out(gpointer data)
{
    g_cancellable_cancel(G_CANCELLABLE(data));
    return G_SOURCE_REMOVE;
}

} // namespace

GDBusConnection *qvrsh_connect_sync(const std::string &dest, std::string *why)
{
    waiting w;
    w.loop = g_main_loop_new(nullptr, FALSE);
    GCancellable *cancel = g_cancellable_new();
    const guint timer = g_timeout_add_seconds(connect_timeout_s, connect_timed_out, cancel);
    qvrsh_connect(dest, cancel, [&w](GDBusConnection *conn, const std::string &reason, GPid) {
        w.conn = conn;
        w.why = reason;
        w.done = true;
        g_main_loop_quit(w.loop);
    });
    if (!w.done)
        g_main_loop_run(w.loop);
    if (w.conn == nullptr && g_cancellable_is_cancelled(cancel))
        w.why = qv_text_printf(_("no answer within %u seconds"), connect_timeout_s);
    if (!g_cancellable_is_cancelled(cancel))
        g_source_remove(timer);
    g_object_unref(cancel);
    g_main_loop_unref(w.loop);
    *why = w.why;
    return w.conn;
}

int qvcli_remote_run(const std::string &dest, const std::vector<std::string> &words)
{
    std::vector<std::string> remote = {"quorvane"};
    remote.insert(remote.end(), words.begin(), words.end());
    const std::vector<std::string> argv = qvrsh_argv(dest, remote);
    std::vector<gchar *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv)
        args.push_back(g_strdup(a.c_str()));
    args.push_back(nullptr);
    (void)fflush(stdout);
    int status = 0;
    GError *err = nullptr;
    // Its output is this command's own; its input is none.
    const gboolean ran = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                      nullptr, nullptr, nullptr, &status, &err);
    for (gchar *a : args)
        g_free(a);
    if (!ran) {
        (void)fprintf(stderr, _("quorvane: cannot reach %s: %s\n"), dest.c_str(), err->message);
        g_error_free(err);
        return 3;
    }
    if (!WIFEXITED(status))
        return 1;
    // ssh ends with 255 when it could not get there (and has said why), a
    // shell with 127 when there is no quorvane there.
    const int code = WEXITSTATUS(status);
    return code == 255 || code == 127 ? 3 : code;
}
