// A SQLite VFS for tests that fails file operations on demand.
//
// install() registers "fault", a wrapper around the unix VFS that passes every
// call through to it. A test arms a rule for one kind of operation, and the
// matching calls then fail the way the operating system or another process
// would make them fail:
//
//   op::open      xOpen                      SQLITE_CANTOPEN
//   op::read      xRead                      SQLITE_IOERR_READ, or a short read
//                                            (how::short_read: the second half of
//                                            the range zeroed, SQLITE_IOERR_SHORT_READ,
//                                            as if the file ended there)
//   op::write     xWrite                     SQLITE_IOERR_WRITE, or SQLITE_FULL
//                                            (how::disk_full); nothing is written
//   op::sync      xSync                      SQLITE_IOERR_FSYNC
//   op::lock      xLock                      SQLITE_BUSY: another process holds a
//                                            conflicting lock. While the rule would
//                                            fail a RESERVED request,
//                                            xCheckReservedLock answers "reserved"
//                                            (without counting a call), as it does
//                                            when another process writes.
//   op::shm_lock  xShmLock, exclusive lock   SQLITE_BUSY: another connection holds
//                 requests only              the slot. This is how a WAL database
//                                            sees a writer or a checkpointer.
//
// Everything else (unlocks, xShmMap, xShmBarrier, xShmUnmap, file controls,
// the VFS's own calls) passes through unchanged. Files are given to SQLite
// without memory mapping (their methods are version 2), so every page read
// goes through xRead and can be failed.
//
// The rule of an operation is one of (see plan):
//   - fail the next N matching calls (fail_next),
//   - let K matching calls succeed, then fail every one until reset (fail_after),
//   - fail exactly while a flag is set (fail_while; the flag may be changed
//     from another thread, for a lock released while SQLite waits on it),
// optionally only for files whose name ends with a suffix: "-journal", "-wal",
// or the database's own name. Shared-memory calls are made on the database
// file but work on its "-shm" file, and are matched as that name.
//
// calls() counts every call of a kind since the last reset, matching or not;
// failures() counts the failures made. reset() disarms every rule and zeroes
// the counters. All of it may be used from several threads.
//
// Mind what SQLite does with a failure: a busy handler (sqlite3_busy_timeout)
// retries a lock, so fail_next(op::lock, 1) under a busy timeout is waited
// out; a short read is taken as the end of the file, not as an error, unless
// what was missing mattered (then SQLITE_CORRUPT); and the pages a short read
// zeroed stay in that connection's page cache until another connection
// changes the file, so the connection goes on failing after reset(): a new
// connection reads the file afresh.
#ifndef FAULT_VFS_H
#define FAULT_VFS_H

#include <sqlite3.h>

#include <atomic>
#include <string>

namespace fault_vfs
{

// The name the VFS is registered under, for sqlite3_open_v2.
inline constexpr const char *name = "fault";

enum class op { open, read, write, sync, lock, shm_lock };
inline constexpr int op_count = 6;

// How a read or a write fails; the other operations have one way only.
enum class how {
    error,      // the I/O error of the operation
    short_read, // read: part of the range missing
    disk_full,  // write: SQLITE_FULL
};

// The slots of a WAL database's shared-memory locks, for plan::shm_slot.
inline constexpr int shm_write_lock = 0;
inline constexpr int shm_checkpoint_lock = 1;
inline constexpr int shm_recover_lock = 2;
inline constexpr int shm_read_lock_0 = 3; // and the 4 read locks after it

struct plan {
    long after = 0;  // matching calls that succeed first
    long times = -1; // matching calls that fail then; -1: all until reset
    // When set: matching calls fail exactly while *while_set is true (after
    // and times are not used). The flag must outlive the rule.
    const std::atomic<bool> *while_set = nullptr;
    std::string suffix; // only files whose name ends with this; "" for all
    how mode = how::error;
    // op::lock: only requests for this lock or a stronger one
    // (SQLITE_LOCK_SHARED, _RESERVED, _PENDING, _EXCLUSIVE).
    int lock_level = SQLITE_LOCK_SHARED;
    // op::shm_lock: only exclusive requests that cover this slot; -1 for any.
    // The default, the write lock, is what a second writer holds. Failing the
    // read-mark slots can make a reader retry for seconds and end with
    // SQLITE_PROTOCOL, as SQLite does against a lasting recovery.
    int shm_slot = shm_write_lock;
};

// Registers the VFS (again: harmless), as the default when make_default.
// Returns its name.
const char *install(bool make_default = false);

// Unregisters it; the VFS that was the default before becomes it again. No
// connection may still use it.
void uninstall();

// Sets the rule of one operation, replacing its previous rule; its counts of
// matching calls and failures start again.
void arm(op what, const plan &p);

void fail_next(op what, long n, const std::string &suffix = {});
void fail_after(op what, long k, const std::string &suffix = {});
void fail_while(op what, const std::atomic<bool> &flag, const std::string &suffix = {});

// Disarms every rule and zeroes the counters.
void reset();

long calls(op what);
long failures(op what);

} // namespace fault_vfs

#endif
