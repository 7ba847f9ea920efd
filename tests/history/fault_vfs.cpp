// The fault-injecting VFS of fault_vfs.h: a pass-through wrapper of the unix
// VFS with one rule per kind of operation.
#include "fault_vfs.h"

#include <array>
#include <cstring>
#include <mutex>

namespace fault_vfs
{
namespace
{

// What one call is, for the rule of its kind to decide on.
struct call {
    op what = op::open;
    const char *file = nullptr; // the name given to xOpen; null for a temporary file
    const char *extra = "";     // appended to the name before matching ("-shm")
    int level = 0;              // op::lock: the lock asked for
    int shm_offset = 0;         // op::shm_lock: the slots asked for...
    int shm_n = 0;
    int shm_flags = 0; // ...and how
};

// matched and failed belong to the present arming; matched stands still for a rule with while_set,
// which needs no position.
struct rule {
    bool armed = false;
    plan p;
    long matched = 0; // matching calls seen since armed
    long failed = 0;  // failures made since armed
};

// The mutex guards all the members. The arrays are indexed by op, and calls and failures run on
// when a rule is replaced; only reset() clears them.
struct state {
    std::mutex m;
    std::array<rule, op_count> rules;
    std::array<long, op_count> calls{};
    std::array<long, op_count> failures{};
};

state &st()
{
    static state s;
    return s;
}

int index(op what)
{
    // The enumerators count up from 0, so a new op also needs a larger op_count or it would index
    // past the arrays.
    return static_cast<int>(what);
}

bool name_matches(const call &c, const std::string &suffix)
{
    if (suffix.empty())
        return true;
    // A temporary file has no name, so it can match only a rule without a suffix.
    if (c.file == nullptr)
        return false;
    // With file "/t/a.db" and extra "-shm" the name becomes "/t/a.db-shm", which matches "-shm"
    // but not "a.db".
    std::string full = std::string(c.file) + c.extra;
    // The length test comes first because the unsigned subtraction would wrap for a name shorter
    // than the suffix.
    return full.size() >= suffix.size() &&
           full.compare(full.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether the rule concerns this call at all.
bool applies(const plan &p, const call &c)
{
    if (!name_matches(c, p.suffix))
        return false;
    switch (c.what) {
    // SQLite's lock levels grow with strength, so a rule for RESERVED (2) lets SHARED (1) pass and
    // takes EXCLUSIVE (4).
    case op::lock: return c.level >= p.lock_level;
    case op::shm_lock:
        // Unlocks and shared requests do not match, so they use up neither after nor times.
        if ((c.shm_flags & SQLITE_SHM_LOCK) == 0 || (c.shm_flags & SQLITE_SHM_EXCLUSIVE) == 0)
            return false;
        // A request covers shm_offset up to, not including, shm_offset + shm_n: offset 3 with n 5
        // covers slots 3 to 7, so a rule for slot 0 ignores it.
        return p.shm_slot < 0 ||
               (c.shm_offset <= p.shm_slot && p.shm_slot < c.shm_offset + c.shm_n);
    default: return true;
    }
}

// Whether this call fails, counting it, and how (*mode). With count false,
// only tells whether it would fail now, and nothing moves.
bool decide(const call &c, bool count = true, how *mode = nullptr)
{
    state &s = st();
    // Held only while deciding; the file operation itself runs after the lock is released, so a
    // slow one does not hold up other threads.
    std::lock_guard<std::mutex> guard(s.m);
    int i = index(c.what);
    if (count)
        s.calls[i]++;
    rule &r = s.rules[i];
    if (!r.armed || !applies(r.p, c))
        return false;
    bool fail = false;
    if (r.p.while_set != nullptr) {
        fail = r.p.while_set->load();
    } else {
        // With after 2 and times 1, the calls seeing 0 and 1 pass, the one seeing 2 fails, and the
        // one seeing 3 passes because failed has reached 1. A query without counting reads the
        // position the next matching call would get.
        long seen = count ? r.matched++ : r.matched;
        fail = seen >= r.p.after && (r.p.times < 0 || r.failed < r.p.times);
    }
    if (fail && count) {
        r.failed++;
        s.failures[i]++;
    }
    // Set for a matching call even when it passes; callers look at it only after a true result.
    // Without a matching rule it keeps the caller's value.
    if (mode != nullptr)
        *mode = r.p.mode;
    return fail;
}

// ---- files: ours is followed in memory by the unix VFS's own.

struct fault_file {
    // Must stay the first member: SQLite holds a pointer to this base, and ff() casts it back to
    // the whole struct.
    sqlite3_file base;
    sqlite3_file *real;
    const char *name; // SQLite keeps it valid until xClose
};

fault_file *ff(sqlite3_file *f)
{
    return reinterpret_cast<fault_file *>(f);
}

sqlite3_file *real(sqlite3_file *f)
{
    return ff(f)->real;
}

int x_close(sqlite3_file *f)
{
    return real(f)->pMethods->xClose(real(f));
}

int x_read(sqlite3_file *f, void *buf, int amount, sqlite3_int64 offset)
{
    how mode = how::error;
    if (!decide({op::read, ff(f)->name}, true, &mode))
        return real(f)->pMethods->xRead(real(f), buf, amount, offset);
    // A disk_full rule on reads also ends here, as a plain read error.
    if (mode != how::short_read)
        return SQLITE_IOERR_READ;
    // The real read goes first so that the kept half holds true data. A range already short at the
    // end of the file is cut further, while other errors are passed on unchanged.
    int rc = real(f)->pMethods->xRead(real(f), buf, amount, offset);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
        return rc;
    // SQLite's contract: what a short read did not fill is zeroed.
    int kept = amount / 2;
    // For a 4096-byte page, bytes 0 to 2047 stay and 2048 to 4095 become zero; for an odd amount
    // of 5, 2 stay and 3 are zeroed.
    memset(static_cast<char *>(buf) + kept, 0, static_cast<size_t>(amount - kept));
    return SQLITE_IOERR_SHORT_READ;
}

int x_write(sqlite3_file *f, const void *buf, int amount, sqlite3_int64 offset)
{
    how mode = how::error;
    if (decide({op::write, ff(f)->name}, true, &mode))
        return mode == how::disk_full ? SQLITE_FULL : SQLITE_IOERR_WRITE;
    return real(f)->pMethods->xWrite(real(f), buf, amount, offset);
}

int x_truncate(sqlite3_file *f, sqlite3_int64 size)
{
    return real(f)->pMethods->xTruncate(real(f), size);
}

int x_sync(sqlite3_file *f, int flags)
{
    if (decide({op::sync, ff(f)->name}))
        return SQLITE_IOERR_FSYNC;
    return real(f)->pMethods->xSync(real(f), flags);
}

int x_file_size(sqlite3_file *f, sqlite3_int64 *size)
{
    return real(f)->pMethods->xFileSize(real(f), size);
}

int x_lock(sqlite3_file *f, int level)
{
    call c{op::lock, ff(f)->name};
    c.level = level;
    // A refused request does not reach the unix VFS, so the lock really held on the file stays as
    // it was. Each retry by a busy handler comes through here as a new call.
    if (decide(c))
        return SQLITE_BUSY;
    return real(f)->pMethods->xLock(real(f), level);
}

int x_unlock(sqlite3_file *f, int level)
{
    return real(f)->pMethods->xUnlock(real(f), level);
}

int x_check_reserved_lock(sqlite3_file *f, int *reserved)
{
    int rc = real(f)->pMethods->xCheckReservedLock(real(f), reserved);
    call c{op::lock, ff(f)->name};
    c.level = SQLITE_LOCK_RESERVED;
    // The rule is asked only when the unix VFS found no reserved lock, and without counting, so
    // this question cannot use up a failure meant for xLock. Once a fail_next rule is spent, the
    // true answer shows again.
    if (rc == SQLITE_OK && *reserved == 0 && decide(c, false))
        *reserved = 1;
    return rc;
}

int x_file_control(sqlite3_file *f, int what, void *arg)
{
    return real(f)->pMethods->xFileControl(real(f), what, arg);
}

int x_sector_size(sqlite3_file *f)
{
    return real(f)->pMethods->xSectorSize(real(f));
}

int x_device_characteristics(sqlite3_file *f)
{
    return real(f)->pMethods->xDeviceCharacteristics(real(f));
}

int x_shm_map(sqlite3_file *f, int region, int size, int extend, void volatile **p)
{
    return real(f)->pMethods->xShmMap(real(f), region, size, extend, p);
}

int x_shm_lock(sqlite3_file *f, int offset, int n, int flags)
{
    call c{op::shm_lock, ff(f)->name, "-shm"};
    c.shm_offset = offset;
    c.shm_n = n;
    c.shm_flags = flags;
    if (decide(c))
        return SQLITE_BUSY;
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}

void x_shm_barrier(sqlite3_file *f)
{
    real(f)->pMethods->xShmBarrier(real(f));
}

int x_shm_unmap(sqlite3_file *f, int delete_flag)
{
    return real(f)->pMethods->xShmUnmap(real(f), delete_flag);
}

// Version 1 for a file whose own methods have no shared memory, version 2
// otherwise; never 3, so that SQLite does not map the file into memory and
// read it past xRead.
sqlite3_io_methods make_methods(int version)
{
    // Zeroed first, so that a version 1 table has null shared-memory methods.
    sqlite3_io_methods m{};
    m.iVersion = version;
    m.xClose = x_close;
    m.xRead = x_read;
    m.xWrite = x_write;
    m.xTruncate = x_truncate;
    m.xSync = x_sync;
    m.xFileSize = x_file_size;
    m.xLock = x_lock;
    m.xUnlock = x_unlock;
    m.xCheckReservedLock = x_check_reserved_lock;
    m.xFileControl = x_file_control;
    m.xSectorSize = x_sector_size;
    m.xDeviceCharacteristics = x_device_characteristics;
    if (version >= 2) {
        m.xShmMap = x_shm_map;
        m.xShmLock = x_shm_lock;
        m.xShmBarrier = x_shm_barrier;
        m.xShmUnmap = x_shm_unmap;
    }
    return m;
}

// The tables are static because each open file keeps a pointer to one of them until it is closed.
const sqlite3_io_methods methods_v1 = make_methods(1);
const sqlite3_io_methods methods_v2 = make_methods(2);

// ---- the VFS: everything but xOpen goes straight to the unix VFS.

sqlite3_vfs *base_vfs(sqlite3_vfs *v)
{
    // The wrappers pass this pointer on in place of v, since the unix methods expect their own VFS
    // struct and its pAppData.
    return static_cast<sqlite3_vfs *>(v->pAppData);
}

int v_open(sqlite3_vfs *v, const char *name, sqlite3_file *file, int flags, int *out_flags)
{
    fault_file *f = ff(file);
    // SQLite calls xClose after a failed open if pMethods is set. It is cleared before the rule is
    // asked, so an injected failure leaves nothing to close.
    f->base.pMethods = nullptr;
    // The unix file lives directly behind ours, in the space that install() adds to szOsFile.
    f->real = reinterpret_cast<sqlite3_file *>(f + 1);
    f->real->pMethods = nullptr;
    f->name = name;
    if (decide({op::open, name}))
        return SQLITE_CANTOPEN;
    sqlite3_vfs *b = base_vfs(v);
    int rc = b->xOpen(b, name, f->real, flags, out_flags);
    // A file the unix VFS has methods for is closed through us, even after a
    // failed open.
    if (f->real->pMethods != nullptr)
        f->base.pMethods = f->real->pMethods->iVersion >= 2 ? &methods_v2 : &methods_v1;
    return rc;
}

int v_delete(sqlite3_vfs *v, const char *name, int sync_dir)
{
    return base_vfs(v)->xDelete(base_vfs(v), name, sync_dir);
}

int v_access(sqlite3_vfs *v, const char *name, int flags, int *out)
{
    return base_vfs(v)->xAccess(base_vfs(v), name, flags, out);
}

int v_full_pathname(sqlite3_vfs *v, const char *name, int size, char *out)
{
    return base_vfs(v)->xFullPathname(base_vfs(v), name, size, out);
}

void *v_dl_open(sqlite3_vfs *v, const char *name)
{
    return base_vfs(v)->xDlOpen(base_vfs(v), name);
}

void v_dl_error(sqlite3_vfs *v, int size, char *out)
{
    base_vfs(v)->xDlError(base_vfs(v), size, out);
}

void (*v_dl_sym(sqlite3_vfs *v, void *lib, const char *sym))(void)
{
    return base_vfs(v)->xDlSym(base_vfs(v), lib, sym);
}

void v_dl_close(sqlite3_vfs *v, void *lib)
{
    base_vfs(v)->xDlClose(base_vfs(v), lib);
}

int v_randomness(sqlite3_vfs *v, int size, char *out)
{
    return base_vfs(v)->xRandomness(base_vfs(v), size, out);
}

int v_sleep(sqlite3_vfs *v, int microseconds)
{
    return base_vfs(v)->xSleep(base_vfs(v), microseconds);
}

int v_current_time(sqlite3_vfs *v, double *out)
{
    return base_vfs(v)->xCurrentTime(base_vfs(v), out);
}

int v_get_last_error(sqlite3_vfs *v, int size, char *out)
{
    return base_vfs(v)->xGetLastError(base_vfs(v), size, out);
}

int v_current_time_int64(sqlite3_vfs *v, sqlite3_int64 *out)
{
    return base_vfs(v)->xCurrentTimeInt64(base_vfs(v), out);
}

// Static, since SQLite links the struct itself into its list of VFSes. It starts zeroed, and a
// null zName tells install() that it is not filled yet.
sqlite3_vfs the_vfs;

} // namespace

const char *install(bool make_default)
{
    sqlite3_vfs *unix_vfs = sqlite3_vfs_find("unix");
    if (unix_vfs == nullptr)
        return nullptr;
    // Filled once; later calls only register the same struct again, which SQLite allows and which
    // can change whether it is the default. This also serves an install() after uninstall().
    if (the_vfs.zName == nullptr) {
        the_vfs.iVersion = 2; // to xCurrentTimeInt64; no system-call overrides
        // SQLite allocates this many bytes per file: our struct, 24 bytes with 64-bit pointers,
        // plus what the unix VFS needs.
        the_vfs.szOsFile = static_cast<int>(sizeof(fault_file)) + unix_vfs->szOsFile;
        the_vfs.mxPathname = unix_vfs->mxPathname;
        the_vfs.zName = name;
        the_vfs.pAppData = unix_vfs;
        the_vfs.xOpen = v_open;
        the_vfs.xDelete = v_delete;
        the_vfs.xAccess = v_access;
        the_vfs.xFullPathname = v_full_pathname;
        the_vfs.xDlOpen = v_dl_open;
        the_vfs.xDlError = v_dl_error;
        the_vfs.xDlSym = v_dl_sym;
        the_vfs.xDlClose = v_dl_close;
        the_vfs.xRandomness = v_randomness;
        the_vfs.xSleep = v_sleep;
        the_vfs.xCurrentTime = v_current_time;
        the_vfs.xGetLastError = v_get_last_error;
        the_vfs.xCurrentTimeInt64 = v_current_time_int64;
    }
    if (sqlite3_vfs_register(&the_vfs, make_default ? 1 : 0) != SQLITE_OK)
        return nullptr;
    return name;
}

void uninstall()
{
    // Rules and counters are left alone; reset() clears those.
    sqlite3_vfs_unregister(&the_vfs);
}

void arm(op what, const plan &p)
{
    state &s = st();
    std::lock_guard<std::mutex> guard(s.m);
    rule &r = s.rules[index(what)];
    // Starts from a fresh rule so that counts and settings of the previous one do not leak in. The
    // totals behind calls() and failures() go on.
    r = rule{};
    r.armed = true;
    r.p = p;
}

void fail_next(op what, long n, const std::string &suffix)
{
    // The other plan fields keep their defaults, here and in the two helpers below: op::shm_lock
    // then means the write slot, and reads fail with the plain error. A short read or a full disk
    // needs arm().
    plan p;
    p.times = n;
    p.suffix = suffix;
    arm(what, p);
}

void fail_after(op what, long k, const std::string &suffix)
{
    plan p;
    // times stays -1, so with k 0 the very next matching call fails, and so do those after it.
    p.after = k;
    p.suffix = suffix;
    arm(what, p);
}

void fail_while(op what, const std::atomic<bool> &flag, const std::string &suffix)
{
    plan p;
    // Keeps the address, not the value, so that each later call reads the flag afresh.
    p.while_set = &flag;
    p.suffix = suffix;
    arm(what, p);
}

void reset()
{
    state &s = st();
    std::lock_guard<std::mutex> guard(s.m);
    // Cleared under one lock, so no call in another thread meets an old rule with new counters.
    s.rules = {};
    s.calls = {};
    s.failures = {};
}

long calls(op what)
{
    state &s = st();
    std::lock_guard<std::mutex> guard(s.m);
    return s.calls[index(what)];
}

long failures(op what)
{
    state &s = st();
    std::lock_guard<std::mutex> guard(s.m);
    // Answers changed by x_check_reserved_lock are not included, since they are decided without
    // counting.
    return s.failures[index(what)];
}

} // namespace fault_vfs
