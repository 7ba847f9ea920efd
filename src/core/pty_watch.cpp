// The input watches of every client's pty master as one epoll set behind a
// single main-loop source.
//
// With a watch of its own for every master, the main loop polls all of them
// on every iteration, and polling a terminal is not cheap: with many chatty
// clients nearly all of the program's time went into it. Here the main loop
// polls one descriptor, the epoll set's, which is readable while any master
// is; its dispatch asks the set which masters are ready, without waiting,
// and serves each with one read, as a watch of its own would.
//
// The set is level-triggered: a master that still holds output after its
// read stays ready and is served again at the next iteration, so no read
// loop can hold the main loop. It exists only while something is watched:
// made at the first watch, closed with the last. Should the system give no
// set, each master gets a main-loop watch of its own, as it did before, so
// that no output goes unread.
#include <cerrno>
#include <cstring>
#include <vector>

#include <glib-unix.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "core/core.h"

namespace
{

// Ready masters taken from the set per dispatch; more wait for the next.
constexpr int READY_MAX = 256;

// A watched master: its client's serial (0: not watched), and the main-loop
// watch of its own when it has one (0: it is in the set).
struct watched_fd {
    unsigned serial;
    guint own_tag;
};

GSource *source = nullptr;     // the set's source in the main loop; null while none
gpointer source_tag = nullptr; // the set's descriptor in the source
int epoll_fd = -1;
bool dispatching = false; // a dispatch is under way: the set is not closed meanwhile
bool held = false;        // the set is left out of the loop's poll until that dispatch ends

// Every descriptor's entry, by its number (descriptors are small numbers),
// and how many are watched.
std::vector<watched_fd> by_fd;
int watch_count = 0;

// The entry of a watched descriptor, or null.
watched_fd *watched(int fd)
{
    if (fd < 0 || static_cast<size_t>(fd) >= by_fd.size() ||
        by_fd[static_cast<size_t>(fd)].serial == 0)
        return nullptr;
    return &by_fd[static_cast<size_t>(fd)];
}

void forget(watched_fd *w)
{
    *w = watched_fd{0, 0};
    watch_count--;
}

// The epoll data of a master: its descriptor beside its client's serial, so
// that an event left over for a master unwatched meanwhile (or a descriptor
// since reused) is told apart.
guint64 pack(int fd, unsigned serial)
{
    return (static_cast<guint64>(serial) << 32) | static_cast<guint32>(fd);
}

// Closes the set once nothing is watched and no dispatch still reads it.
void close_if_idle()
{
    if (dispatching || source == nullptr)
        return;
    for (const watched_fd &w : by_fd)
        if (w.serial != 0 && w.own_tag == 0)
            return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
    source_tag = nullptr;
    close(epoll_fd);
    epoll_fd = -1;
}

// One read for every master that is ready now.
//
// The source may recurse: the main loop would otherwise take the set out of
// its poll and put it back around every dispatch, and each of those changes
// wakes the loop once more, which with many chatty clients cost as much as
// the reads. Should a listener run a main loop of its own while output is
// read, the set is left out of that loop's poll by hand instead, until the
// dispatch ends, so that no chunk is read in the middle of another.
gboolean watch_dispatch(GSource *s, GSourceFunc /*callback*/, gpointer /*data*/)
{
    if (dispatching) {
        if (!held)
            g_source_modify_unix_fd(s, source_tag, static_cast<GIOCondition>(0));
        held = true;
        return G_SOURCE_CONTINUE;
    }
    epoll_event ready[READY_MAX];
    int n = 0;
    do {
        n = epoll_wait(epoll_fd, ready, READY_MAX, 0);
    } while (n < 0 && errno == EINTR);
    dispatching = true;
    for (int i = 0; i < n; i++) {
        const int fd = static_cast<int>(static_cast<guint32>(ready[i].data.u64));
        const auto serial = static_cast<unsigned>(ready[i].data.u64 >> 32);
        const watched_fd *w = watched(fd);
        if (w == nullptr || w->serial != serial)
            continue; // unwatched by an earlier read of this dispatch
        if (!input_callback(fd, G_IO_IN, GUINT_TO_POINTER(serial)))
            qvpty_unwatch(fd, serial);
    }
    dispatching = false;
    if (held)
        g_source_modify_unix_fd(s, source_tag, G_IO_IN);
    held = false;
    close_if_idle();
    return G_SOURCE_CONTINUE;
}

// No prepare or check: the source is ready when the set's descriptor is.
GSourceFuncs watch_funcs = {nullptr, nullptr, watch_dispatch, nullptr, nullptr, nullptr};

// Says that a master could not join the set (err: why).
void set_failed(int err)
{
    dbg(QV_LVL_ERROR,
        _("Can't watch the clients' output in one set (%s): each client gets a watch of its "
          "own.\n"),
        strerror(err));
}

// Makes the set and its source in the main loop: false (said in the log)
// when the system gives none.
bool open_set()
{
    if (source != nullptr)
        return true;
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) {
        set_failed(errno);
        return false;
    }
    source = g_source_new(&watch_funcs, sizeof(GSource));
    g_source_set_name(source, "quorvane pty watches");
    source_tag = g_source_add_unix_fd(source, epoll_fd, G_IO_IN);
    g_source_set_can_recurse(source, TRUE);
    g_source_attach(source, nullptr);
    return true;
}

// The main-loop watch of a master outside the set.
gboolean own_watch_callback(gint fd, GIOCondition condition, gpointer data)
{
    if (input_callback(fd, condition, data))
        return G_SOURCE_CONTINUE;
    if (watched_fd *w = watched(fd))
        forget(w); // the watch ends by returning
    return G_SOURCE_REMOVE;
}

// Puts the master in the set: false when that cannot be done.
bool add_to_set(int fd, unsigned serial)
{
    if (!open_set())
        return false;
    epoll_event ev{};
    ev.events = EPOLLIN; // a hang-up and an error are reported without asking
    ev.data.u64 = pack(fd, serial);
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0)
        return true;
    set_failed(errno);
    close_if_idle();
    return false;
}

} // namespace

void qvpty_watch(int fd, unsigned serial)
{
    if (fd < 0 || serial == 0) // 0 is no client's serial
        return;
    qvpty_unwatch(fd, 0); // whatever watched this descriptor before is over
    guint own_tag = 0;
    if (!add_to_set(fd, serial))
        own_tag = g_unix_fd_add(fd, G_IO_IN, own_watch_callback, GUINT_TO_POINTER(serial));
    if (static_cast<size_t>(fd) >= by_fd.size())
        by_fd.resize(static_cast<size_t>(fd) + 1, watched_fd{0, 0});
    by_fd[static_cast<size_t>(fd)] = watched_fd{serial, own_tag};
    watch_count++;
}

void qvpty_unwatch(int fd, unsigned serial)
{
    watched_fd *w = watched(fd);
    if (w == nullptr || (serial != 0 && w->serial != serial))
        return;
    const guint own_tag = w->own_tag;
    forget(w);
    if (own_tag != 0)
        g_source_remove(own_tag);
    else
        (void)epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    close_if_idle();
}

int qvpty_watch_count()
{
    return watch_count;
}
