// Pseudo-terminal pairs: a client's output goes to the slave, the program
// reads it from the master.
//
// The BSD-style device files (ptyp0 .. ptys9 with their ttyXX slaves) are
// searched first. Current Linux kernels have none, so when the search finds
// no usable pair the system's own pseudo-terminal interface (/dev/ptmx)
// supplies one; either way the client's entry ends up with a read stream on the
// master and a write stream on the slave.
//
// Every descriptor opened here is close-on-exec, so one client's child never
// inherits another client's pair. O_NOCTTY keeps a pty from becoming the
// program's controlling terminal.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "core/core.h"

const char *pty_dev_dir = "/dev";
int pty_system_fallback = 1;

namespace
{

// Closes a descriptor without disturbing errno.
void close_quietly(int fd)
{
    int saved = errno;
    close(fd);
    errno = saved;
}

// Wraps an open master and slave in the entry's streams. On failure both
// descriptors are closed (whatever was wrapped already with them) and the
// entry is left untouched.
int attach_pair(qvproc_child *child, int master, int slave)
{
    FILE *pty = fdopen(master, "r");
    if (pty == nullptr) {
        close_quietly(master);
        close_quietly(slave);
        return 0;
    }
    FILE *tty = fdopen(slave, "w");
    if (tty == nullptr) {
        (void)fclose(pty);
        close_quietly(slave);
        return 0;
    }
    child->ptyfp = pty;
    child->ttyfp = tty;
    return 1;
}

// Tries one BSD-style candidate: the master read-only, then its slave (the
// same name with 'p' of "pty" turned into 't') for reading and writing, as
// the client's terminal. A master whose slave does not open is closed again.
int try_bsd_pair(qvproc_child *child, char *name, size_t pty_pos)
{
    int master = open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return 0;
    name[pty_pos] = 't';
    int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    name[pty_pos] = 'p';
    if (slave < 0) {
        close_quietly(master);
        return 0;
    }
    return attach_pair(child, master, slave);
}

// The BSD-style search: letters p..s, each with digits 0..9, first usable
// pair wins; it always starts again at ptyp0.
int find_bsd_pair(qvproc_child *child)
{
    char name[PATH_MAX];
    int len = snprintf(name, sizeof name, "%s/ptyXX", pty_dev_dir);
    if (len < 0 || static_cast<size_t>(len) >= sizeof name)
        return 0;
    const size_t letter_pos = static_cast<size_t>(len) - 2;
    const size_t pty_pos = letter_pos - 3; // the 'p' of "pty"
    for (char letter = 'p'; letter <= 's'; letter++) {
        for (char digit = '0'; digit <= '9'; digit++) {
            name[letter_pos] = letter;
            name[letter_pos + 1] = digit;
            if (try_bsd_pair(child, name, pty_pos))
                return 1;
        }
    }
    return 0;
}

// A pair from the system's pseudo-terminal multiplexer. The master has to be
// opened read-write there; the program only ever reads from it.
int find_system_pair(qvproc_child *child)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return 0;
    char slave_name[PATH_MAX];
    if (grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, slave_name, sizeof slave_name) != 0) {
        close_quietly(master);
        return 0;
    }
    // Read and write: the slave is the client's whole terminal (standard
    // input, output and error), so "ssh -t" finds a terminal on its input.
    int slave = open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        close_quietly(master);
        return 0;
    }
    return attach_pair(child, master, slave);
}

// Opens a free pair and stores both streams in the entry: 1 on success,
// 0 with the entry untouched when there is none.
int find_tty(qvproc_child *child)
{
    if (find_bsd_pair(child))
        return 1;
    return pty_system_fallback && find_system_pair(child);
}

} // namespace

// Opens a pair for the client; the master stream, or null (reported on
// standard output) when no pair can be had.
FILE *pty_alloc(qvproc_child *child)
{
    if (find_tty(child))
        return child->ptyfp;
    (void)fputs(_("pty_alloc() Can't allocate pseudotty!\n"), stdout);
    (void)fflush(stdout);
    return nullptr;
}

// Closes the client's pair, master first; harmless on an entry without one.
void pty_close(qvproc_child *child)
{
    if (child->ptyfp != nullptr)
        (void)fclose(child->ptyfp);
    if (child->ttyfp != nullptr)
        (void)fclose(child->ttyfp);
    child->ptyfp = nullptr;
    child->ttyfp = nullptr;
}
