// The route to another computer's engine: ssh, or the command QUORVANE_RSH
// names, running `quorvane --bridge` there, and a D-Bus connection over the
// child's standard output and input. Nothing of ours listens on the network:
// the user's own ssh keys and the remote user's own session bus do it all.
//
// The child is a GSubprocess: it inherits no descriptor but its three pipes,
// is reaped by GLib's child watch whenever it ends, and is killed when its
// connection is closed or given up. Its standard error is read as it comes
// (asynchronously, never blocking the loop) and its last lines kept, so that
// a failure is told in ssh's own words.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "desktop/fleet.h"

namespace
{

// How many of the child's last lines of standard error make a failure's why.
constexpr size_t kept_lines = 3;
// How long a failed attempt waits for the child's last words and its end.
constexpr int last_words_ms = 3000;
constexpr guint route_check_ms = 50;

// Whether a remote command's word reaches the remote shell as it is.
bool plain_word(const std::string &w)
{
    const std::string_view safe = "_./:=@%+,-";
    return !w.empty() && std::ranges::all_of(w, [&safe](char c) {
        return g_ascii_isalnum(c) || safe.find(c) != std::string_view::npos;
    });
}

// A remote command's word as the remote shell reads it back unchanged: ssh
// joins the words with spaces and hands them to that shell.
std::string remote_word(const std::string &w)
{
    if (plain_word(w))
        return w;
    char *q = g_shell_quote(w.c_str());
    std::string out = q;
    g_free(q);
    return out;
}

// One child's standard error, read as it comes; its last lines kept.
struct last_words {
    GInputStream *in = nullptr;
    std::string partial;
    std::deque<std::string> lines;
    bool ended = false;

    last_words() = default;
    last_words(const last_words &) = delete;
    last_words &operator=(const last_words &) = delete;
    last_words(last_words &&) = delete;
    last_words &operator=(last_words &&) = delete;
    ~last_words()
    {
        if (in != nullptr)
            g_object_unref(in);
    }

    void add(const std::string &line)
    {
        std::string l = line;
        while (!l.empty() && (l.back() == '\r' || l.back() == ' '))
            l.pop_back();
        l = qv_text_printable(l.c_str());
        if (l.empty())
            return;
        lines.push_back(l);
        if (lines.size() > kept_lines)
            lines.pop_front();
    }
    void feed(const char *data, size_t len)
    {
        partial.append(data, len);
        size_t nl = 0;
        while ((nl = partial.find('\n')) != std::string::npos) {
            add(partial.substr(0, nl));
            partial.erase(0, nl + 1);
        }
        // A child that never ends its line is not kept whole.
        if (partial.size() > 4096)
            partial.erase(0, partial.size() - 4096);
    }
    std::string text() const
    {
        std::string out;
        for (const std::string &l : lines)
            out += (out.empty() ? "" : "; ") + l;
        return out;
    }
};

void last_words_read(GObject *src, GAsyncResult *res, gpointer data);

// Reads the next piece of a child's standard error; the reader's share of
// `w` is the shared_ptr the callback holds.
void last_words_next(std::shared_ptr<last_words> w)
{
    auto *hold = new std::shared_ptr<last_words>(std::move(w));
    g_input_stream_read_bytes_async((*hold)->in, 4096, G_PRIORITY_DEFAULT, nullptr, last_words_read,
                                    hold);
}

void last_words_read(GObject *src, GAsyncResult *res, gpointer data)
{
    std::unique_ptr<std::shared_ptr<last_words>> hold(
        static_cast<std::shared_ptr<last_words> *>(data));
    last_words &w = **hold;
    GBytes *bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(src), res, nullptr);
    gsize len = 0;
    const char *p =
        bytes != nullptr ? static_cast<const char *>(g_bytes_get_data(bytes, &len)) : nullptr;
    if (p != nullptr && len > 0) {
        w.feed(p, len);
        g_bytes_unref(bytes);
        last_words_next(*hold);
        return;
    }
    if (bytes != nullptr)
        g_bytes_unref(bytes);
    if (!w.partial.empty())
        w.add(w.partial);
    w.partial.clear();
    w.ended = true;
}

// A child of the route: the process and its last words.
struct route {
    GSubprocess *proc = nullptr;
    std::shared_ptr<last_words> words = std::make_shared<last_words>();
    std::string program; // the route's command, for a failure without words
    GPid pid = 0;
    GCancellable *cancel = nullptr;
    qvrsh_connect_fn done;
    guint check = 0;       // the wait for a failed child's last words
    int wait_ms = 0;       // how long it has waited
    std::string failure;   // what failed, told when the child said nothing
    bool reported = false; // done was called

    route() = default;
    route(const route &) = delete;
    route &operator=(const route &) = delete;
    route(route &&) = delete;
    route &operator=(route &&) = delete;
    ~route()
    {
        if (check != 0)
            g_source_remove(check);
        if (proc != nullptr) {
            g_subprocess_force_exit(proc); // reaped by GLib's child watch
            g_object_unref(proc);
        }
        if (cancel != nullptr)
            g_object_unref(cancel);
    }
};

void route_child_reaped(GObject * /*src*/, GAsyncResult * /*res*/, gpointer data)
{
    qvproc_child_reaped(static_cast<pid_t>(GPOINTER_TO_INT(data)));
}

// Starts argv with its three standard streams as pipes; null with why.
GSubprocess *route_spawn(const std::vector<std::string> &argv, std::string *why)
{
    std::vector<const char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv)
        args.push_back(a.c_str());
    args.push_back(nullptr);
    GError *err = nullptr;
    GSubprocess *p =
        g_subprocess_newv(args.data(),
                          static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                        G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                        G_SUBPROCESS_FLAGS_STDERR_PIPE),
                          &err);
    if (p == nullptr) {
        *why = err->message;
        g_error_free(err);
        return nullptr;
    }
    // GLib reaps it, for its exit status: this program's own child-exit
    // handling leaves it alone until then (unless GLib has it already).
    const char *id = g_subprocess_get_identifier(p);
    if (id != nullptr) {
        const auto pid = static_cast<pid_t>(g_ascii_strtoll(id, nullptr, 10));
        qvproc_child_not_ours(pid);
        g_subprocess_wait_async(p, nullptr, route_child_reaped, GINT_TO_POINTER(pid));
    }
    return p;
}

// Why a child failed: its last words, else how it ended, else `fallback`.
std::string route_why(const route &r, const std::string &fallback)
{
    std::string why = r.words->text();
    if (!why.empty())
        return why;
    if (r.proc != nullptr && g_subprocess_get_identifier(r.proc) == nullptr &&
        g_subprocess_get_if_exited(r.proc))
        return qv_text_printf(_("%s ended with status %d"), r.program.c_str(),
                              g_subprocess_get_exit_status(r.proc));
    return fallback;
}

// Tells the caller that the attempt failed and lets the route go.
void route_fail(route *r, const std::string &fallback)
{
    if (r->reported)
        return;
    r->reported = true;
    const GPid pid = r->pid;
    auto done = std::move(r->done);
    const std::string why = route_why(*r, fallback);
    delete r;
    done(nullptr, why, pid);
}

// Waits for a failed child's last words and its end (or gives up after
// last_words_ms), then tells.
gboolean route_check(gpointer data)
{
    auto *r = static_cast<route *>(data);
    r->wait_ms += route_check_ms;
    const bool gone = r->words->ended && g_subprocess_get_identifier(r->proc) == nullptr;
    if (!gone && r->wait_ms < last_words_ms)
        return G_SOURCE_CONTINUE;
    r->check = 0;
    route_fail(r, r->failure);
    return G_SOURCE_REMOVE;
}

// The connection failed: what the child said and how it ended are awaited,
// then told (`fallback` when it said nothing).
void route_failed(route *r, const std::string &fallback)
{
    r->failure = fallback;
    r->check = g_timeout_add(route_check_ms, route_check, r);
}

// Kills a connection's child once the connection is closed or let go.
struct child_guard {
    GSubprocess *proc;
    std::shared_ptr<last_words> words;
};

void child_guard_free(gpointer data)
{
    auto *g = static_cast<child_guard *>(data);
    g_subprocess_force_exit(g->proc);
    g_object_unref(g->proc);
    delete g;
}

void connection_closed(GDBusConnection * /*conn*/, gboolean /*remote*/, GError * /*err*/,
                       gpointer data)
{
    g_subprocess_force_exit(static_cast<child_guard *>(data)->proc);
}

void route_connected(GObject * /*src*/, GAsyncResult *res, gpointer data)
{
    auto *r = static_cast<route *>(data);
    GError *err = nullptr;
    GDBusConnection *conn = g_dbus_connection_new_finish(res, &err);
    if (conn == nullptr) {
        const bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        const std::string msg = err->message;
        g_error_free(err);
        if (cancelled) {
            route_fail(r, _("cancelled"));
            return;
        }
        route_failed(r, msg);
        return;
    }
    // The child now lives as long as the connection and no longer.
    auto *g = new child_guard{r->proc, r->words};
    r->proc = nullptr;
    const GPid pid = r->pid;
    g_object_set_data_full(G_OBJECT(conn), "qvrsh-child", g, child_guard_free);
    g_signal_connect(conn, "closed", G_CALLBACK(connection_closed), g);
    r->reported = true;
    auto done = std::move(r->done);
    delete r;
    done(conn, "", pid);
}

// A failure found before anything was started, told from the main loop as
// every other answer is.
struct early_failure {
    qvrsh_connect_fn done;
    std::string why;
};

gboolean early_failure_tell(gpointer data)
{
    std::unique_ptr<early_failure> f(static_cast<early_failure *>(data));
    f->done(nullptr, f->why, 0);
    return G_SOURCE_REMOVE;
}

} // namespace

std::vector<std::string> qvrsh_argv(const std::string &dest,
                                    const std::vector<std::string> &remote_cmd)
{
    std::vector<std::string> argv;
    const char *rsh = g_getenv("QUORVANE_RSH");
    if (rsh != nullptr) {
        gchar **words = g_strsplit(rsh, " ", -1);
        for (gchar **w = words; *w != nullptr; w++)
            if (**w != '\0')
                argv.emplace_back(*w);
        g_strfreev(words);
    }
    if (argv.empty())
        argv.emplace_back("ssh");
    for (const char *opt : {"-T", "-o", "BatchMode=yes", "-o", "ServerAliveInterval=15", "-o",
                            "ServerAliveCountMax=3"})
        argv.emplace_back(opt);
    argv.push_back(dest);
    for (const std::string &w : remote_cmd)
        argv.push_back(remote_word(w));
    return argv;
}

void qvrsh_connect(const std::string &dest, GCancellable *cancel, qvrsh_connect_fn done)
{
    std::string why;
    if (!qvcomputers_check_destination(dest, &why)) {
        g_idle_add(early_failure_tell, new early_failure{std::move(done), why});
        return;
    }
    const std::vector<std::string> argv = qvrsh_argv(dest, {"quorvane", "--bridge"});
    GSubprocess *proc = route_spawn(argv, &why);
    if (proc == nullptr) {
        g_idle_add(early_failure_tell, new early_failure{std::move(done), why});
        return;
    }
    auto *r = new route;
    r->proc = proc;
    r->program = argv[0];
    const char *id = g_subprocess_get_identifier(proc);
    r->pid = id != nullptr ? static_cast<GPid>(g_ascii_strtoll(id, nullptr, 10)) : 0;
    r->done = std::move(done);
    r->cancel = cancel != nullptr ? G_CANCELLABLE(g_object_ref(cancel)) : nullptr;
    r->words->in = G_INPUT_STREAM(g_object_ref(g_subprocess_get_stderr_pipe(proc)));
    last_words_next(r->words);
    GIOStream *io = g_simple_io_stream_new(g_subprocess_get_stdout_pipe(proc),
                                           g_subprocess_get_stdin_pipe(proc));
    g_dbus_connection_new(
        io, nullptr,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel, route_connected, r);
    g_object_unref(io);
}

std::string qvrsh_last_words(GDBusConnection *conn)
{
    auto *g = static_cast<child_guard *>(g_object_get_data(G_OBJECT(conn), "qvrsh-child"));
    return g != nullptr ? g->words->text() : "";
}

namespace
{

struct run_job {
    qvrsh_run_fn done;
    GSubprocess *proc;
};

void run_ended(GObject *src, GAsyncResult *res, gpointer data)
{
    std::unique_ptr<run_job> job(static_cast<run_job *>(data));
    char *out = nullptr;
    char *err_text = nullptr;
    GError *err = nullptr;
    GSubprocess *p = G_SUBPROCESS(src);
    std::string output;
    int status = -1;
    if (g_subprocess_communicate_utf8_finish(p, res, &out, &err_text, &err)) {
        output = std::string(out != nullptr ? out : "") + (err_text != nullptr ? err_text : "");
        status = g_subprocess_get_if_exited(p)     ? g_subprocess_get_exit_status(p)
                 : g_subprocess_get_if_signaled(p) ? 128 + g_subprocess_get_term_sig(p)
                                                   : -1;
    } else {
        output = err->message;
        g_error_free(err);
    }
    g_free(out);
    g_free(err_text);
    g_object_unref(job->proc);
    job->done(status, qv_text_valid(output.c_str()));
}

} // namespace

void qvrsh_run(const std::string &dest, const std::vector<std::string> &remote_cmd,
               qvrsh_run_fn done)
{
    std::string why;
    GSubprocess *proc = nullptr;
    if (qvcomputers_check_destination(dest, &why))
        proc = route_spawn(qvrsh_argv(dest, remote_cmd), &why);
    if (proc == nullptr) {
        auto fn = std::move(done);
        g_idle_add(early_failure_tell,
                   new early_failure{
                       [fn](GDBusConnection *, const std::string &w, GPid) { fn(-1, w); }, why});
        return;
    }
    // Nothing is written to it: its standard input ends at once.
    g_subprocess_communicate_utf8_async(proc, "", nullptr, run_ended,
                                        new run_job{std::move(done), proc});
}
