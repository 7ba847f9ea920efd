// What only the headless engine does beside the start-up it shares with the
// window's process (startup.cpp): its log entries echoed on standard output,
// the desktop told of trouble (a click opening a window on it), and which
// clients it starts by itself.
//
// That is [engine] start in settings.ini: none, all, or previous (the
// default): those that ran when the engine last ended, kept in
// $XDG_STATE_HOME/quorvane/running, so that a reboot resumes the work.
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "desktop/desktop.h"

namespace
{

bool running_frozen = false;       // the engine ends: its clients' stops are not recorded
guint running_save = 0;            // the pending write of the running record, 0: none
std::deque<unsigned> resume_queue; // serials the start setting still has to start
guint resume_timer = 0;

// Gap between two clients the start setting starts, as Start all paces them.
constexpr int RESUME_GAP_MS = 100;

// Whether client c counts as running for `previous`: it has a process, is on
// its way to one, or crashed and will be restarted.
bool counts_as_running(const qv_client_t *c)
{
    for (unsigned serial : resume_queue)
        if (serial == c->serial)
            return true; // the start setting has yet to start it
    return c->pid > 0 || c->start_phase != QV_START_IDLE ||
           (c->state == QV_STATE_CRASHED && c->autores != 0 && c->user_stopped == 0);
}

gboolean running_save_cb(gpointer /*data*/)
{
    running_save = 0;
    qvengine_record_running();
    return G_SOURCE_REMOVE;
}

} // namespace

// Whether a client's running may have changed: its state, its start, or the table.
void qvengine_running_listener(const qv_event_t &ev, void * /*data*/)
{
    const unsigned moved = QV_F_STATE | QV_F_START_PHASE | QV_F_USER_STOPPED | QV_F_HOSTNAME |
                           QV_F_SETICMD | QV_F_AUTORES;
    const bool changed = (ev.kind == QV_EV_CLIENT_CHANGED && (ev.fields & moved) != 0) ||
                         ev.kind == QV_EV_CLIENT_ADDED || ev.kind == QV_EV_CLIENT_REMOVED ||
                         ev.kind == QV_EV_PROC_STARTED || ev.kind == QV_EV_PROC_EXITED;
    if (changed && !running_frozen && running_save == 0)
        running_save = g_timeout_add(1000, running_save_cb, nullptr);
}

namespace
{

gboolean resume_next(gpointer /*data*/)
{
    while (!resume_queue.empty()) {
        const unsigned serial = resume_queue.front();
        resume_queue.pop_front();
        const int idx = qv_client_find_serial(serial);
        if (idx < 0 || !qv_client_startable(&qv_client_list[idx]))
            continue;
        qv_actions_get().start(serial);
        return G_SOURCE_CONTINUE;
    }
    resume_timer = 0;
    return G_SOURCE_REMOVE;
}

} // namespace

// The engine prints its log entries on standard output too (the journal of
// a systemd unit keeps them); in the journal each line carries the entry's
// priority.
void qvengine_echo_listener(const qv_event_t &ev, void * /*data*/)
{
    if (ev.kind != QV_EV_LOG || ev.entry == nullptr || ev.entry->earlier != 0)
        return;
    const size_t len = strlen(ev.entry->text);
    const char *end = len > 0 && ev.entry->text[len - 1] == '\n' ? "" : "\n";
    const char *prefix = qvlog_journal_prefix(ev.entry->level);
    if (*prefix == '\0') {
        (void)printf("%s: %s%s", levelstr(ev.entry->level), ev.entry->text, end);
    } else {
        const std::string text = std::string(ev.entry->text) + end;
        std::string out = std::string(prefix) + levelstr(ev.entry->level) + ": ";
        for (size_t from = 0; from < text.size();) {
            const size_t nl = text.find('\n', from);
            out.append(text, from, nl + 1 - from);
            from = nl + 1;
            if (from < text.size())
                out += prefix;
        }
        (void)fputs(out.c_str(), stdout);
    }
    (void)fflush(stdout);
}

namespace
{

// ---- telling the desktop of trouble, as the window does

GApplication *engine_app = nullptr;

// In a window's process before it runs: a session of its own, so that it
// outlives neither more nor less than its own display.
void window_child_setup(gpointer /*data*/)
{
    (void)setsid();
}

// The display the engine was started on, which it gave up for itself (it
// opens none): the windows it opens get it. Empty: none.
std::string kept_display;
std::string kept_wayland;

// The window the engine opened last, while it runs (a descriptor that reads
// as its end), -1: none. While it is on its way, more clicks open no other:
// it shows the client last asked for once it has attached.
int window_pidfd = -1;
guint window_watch = 0;

gboolean window_ended(gint fd, GIOCondition /*condition*/, gpointer /*data*/)
{
    close(fd);
    window_pidfd = -1;
    window_watch = 0;
    return G_SOURCE_REMOVE;
}

// Follows the window that was started as pid, so long as it runs.
void follow_window(GPid pid)
{
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return; // ended already (or a kernel without pidfds: each click opens one, as before)
    (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    window_pidfd = fd;
    window_watch = g_unix_fd_add(fd, G_IO_IN, window_ended, nullptr);
}

// Opens a window on this engine (this program without arguments), when the
// engine was started with a display to give it.
void open_window()
{
    if (window_pidfd >= 0)
        return;
    if (kept_display.empty() && kept_wayland.empty())
        return;
    gchar **envp = g_get_environ();
    if (!kept_display.empty())
        envp = g_environ_setenv(envp, "DISPLAY", kept_display.c_str(), TRUE);
    if (!kept_wayland.empty())
        envp = g_environ_setenv(envp, "WAYLAND_DISPLAY", kept_wayland.c_str(), TRUE);
    gchar *self = g_file_read_link("/proc/self/exe", nullptr);
    gchar *argv[] = {self != nullptr ? self : g_strdup("quorvane"), nullptr};
    GError *error = nullptr;
    GPid pid = 0;
    if (!g_spawn_async(nullptr, argv, envp,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                G_SPAWN_STDERR_TO_DEV_NULL),
                       window_child_setup, nullptr, &pid, &error)) {
        dbg(QV_LVL_DIAG, "No window could be opened on the engine: %s\n", error->message);
        g_error_free(error);
    } else if (pid > 0) {
        follow_window(pid);
    }
    g_free(argv[0]);
    g_strfreev(envp);
}

// "app.show-client": one of the engine's notifications was clicked. The
// windows attached show the client; without one, a window is opened and
// shows it once it has attached.
void show_client_activated(GSimpleAction * /*action*/, GVariant *parameter, gpointer /*data*/)
{
    if (parameter == nullptr || !g_variant_is_of_type(parameter, G_VARIANT_TYPE_UINT32))
        return;
    if (!qvlink_show_client(g_variant_get_uint32(parameter)))
        open_window();
}

void engine_notify(const char *id, const char *title, const char *body, unsigned serial)
{
    qvnotify_send(engine_app, id, title, body, serial);
}

} // namespace

// The engine tells the desktop of each trouble once, as the window does; the
// windows attached ask for attention. The views tell nothing themselves.
qvnotify_sink qvengine_notify_setup(GApplication *app)
{
    engine_app = app;
    if (app != nullptr) {
        GSimpleAction *show = g_simple_action_new("show-client", G_VARIANT_TYPE_UINT32);
        g_signal_connect(show, "activate", G_CALLBACK(show_client_activated), nullptr);
        g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(show));
        g_object_unref(show);
        qvnotify_follow_service(app);
    }
    qvnotify_sink sink;
    sink.attention = qvlink_attention;
    sink.show = engine_notify;
    return sink;
}

void qvengine_start_clients()
{
    const int n = qvengine_resume(qvengine_start_policy());
    dbg(QV_LVL_INFO,
        qv_ngettext("The engine runs without a window; it starts %d client by itself.\n",
                    "The engine runs without a window; it starts %d clients by itself.\n",
                    static_cast<unsigned long>(n)),
        n);
}

void qvengine_drop_display()
{
    const char *display = g_getenv("DISPLAY");
    const char *wayland = g_getenv("WAYLAND_DISPLAY");
    kept_display = display != nullptr ? display : "";
    kept_wayland = wayland != nullptr ? wayland : "";
    g_unsetenv("DISPLAY");
    g_unsetenv("WAYLAND_DISPLAY");
    qvwatch_no_display();
}

int qvengine_wanted(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--headless") == 0)
            return 1;
    return 0;
}

int qvengine_start_policy()
{
    char *v = qvsettings_get_string("engine", "start");
    int policy = QVENGINE_START_PREVIOUS;
    if (v != nullptr && strcmp(v, "none") == 0)
        policy = QVENGINE_START_NONE;
    else if (v != nullptr && strcmp(v, "all") == 0)
        policy = QVENGINE_START_ALL;
    else if (v != nullptr && strcmp(v, "previous") != 0)
        dbg(QV_LVL_WARN,
            _("The setting [engine] start=%s is none of none, all, previous: previous is "
              "used.\n"),
            qv_text_valid(v).c_str());
    g_free(v);
    return policy;
}

std::string qvengine_running_path()
{
    return std::string(g_get_user_state_dir()) + "/quorvane/running";
}

void qvengine_record_running()
{
    if (running_frozen)
        return;
    GKeyFile *kf = g_key_file_new();
    int n = 0;
    for (int i = 0; i <= qv_client_idx; i++) {
        const qv_client_t *c = &qv_client_list[i];
        if (c->computer != 0 || !counts_as_running(c))
            continue; // another computer's engine keeps its own list
        const std::string group = "client " + std::to_string(n++);
        g_key_file_set_string(kf, group.c_str(), "host", qv_text_valid(c->hostname).c_str());
        g_key_file_set_string(kf, group.c_str(), "command", qv_text_valid(c->seticmd).c_str());
    }
    gsize len = 0;
    gchar *data = g_key_file_to_data(kf, &len, nullptr);
    const std::string path = qvengine_running_path();
    gchar *dir = g_path_get_dirname(path.c_str());
    GError *error = nullptr;
    if (g_mkdir_with_parents(dir, 0700) != 0 ||
        !g_file_set_contents_full(path.c_str(), data, static_cast<gssize>(len),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
        // Written again at every change of state: said once until it succeeds.
        const int err = error != nullptr ? qvsaves_errno_of(error) : errno;
        if (qvsaves_failed(QVSAVES_RUNNING, err, nullptr))
            dbg(QV_LVL_WARN, _("Couldn't keep which clients run in %s: %s\n"), path.c_str(),
                error != nullptr ? error->message : g_strerror(err));
        if (error != nullptr)
            g_error_free(error);
    } else {
        (void)qvsaves_ok(QVSAVES_RUNNING);
    }
    g_free(dir);
    g_free(data);
    g_key_file_free(kf);
}

int qvengine_resume(int policy)
{
    std::vector<bool> taken(static_cast<size_t>(qv_client_idx + 1), false);
    if (policy == QVENGINE_START_ALL) {
        for (int i = 0; i <= qv_client_idx; i++)
            taken[static_cast<size_t>(i)] = true;
    } else if (policy == QVENGINE_START_PREVIOUS) {
        GKeyFile *kf = g_key_file_new();
        if (g_key_file_load_from_file(kf, qvengine_running_path().c_str(), G_KEY_FILE_NONE,
                                      nullptr)) {
            gchar **groups = g_key_file_get_groups(kf, nullptr);
            for (gchar **g = groups; g != nullptr && *g != nullptr; g++) {
                gchar *host = g_key_file_get_string(kf, *g, "host", nullptr);
                gchar *cmd = g_key_file_get_string(kf, *g, "command", nullptr);
                for (int i = 0; i <= qv_client_idx && host != nullptr && cmd != nullptr; i++) {
                    const qv_client_t *c = &qv_client_list[i];
                    if (!taken[static_cast<size_t>(i)] && qv_text_valid(c->hostname) == host &&
                        qv_text_valid(c->seticmd) == cmd) {
                        taken[static_cast<size_t>(i)] = true;
                        break;
                    }
                }
                g_free(host);
                g_free(cmd);
            }
            g_strfreev(groups);
        }
        g_key_file_free(kf);
    }
    int n = 0;
    for (int i = 0; i <= qv_client_idx; i++)
        if (taken[static_cast<size_t>(i)] && qv_client_list[i].computer == 0 &&
            qv_client_list[i].seticmd != nullptr) {
            resume_queue.push_back(qv_client_list[i].serial);
            n++;
        }
    if (n > 0 && resume_timer == 0)
        resume_timer = g_timeout_add(RESUME_GAP_MS, resume_next, nullptr);
    return n;
}

void qvengine_exit()
{
    if (running_frozen)
        return;
    if (running_save != 0)
        g_source_remove(running_save);
    running_save = 0;
    qvengine_record_running();
    running_frozen = true;
    resume_queue.clear();
    qv_actions_get().exit();
}
