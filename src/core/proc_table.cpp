// Process control's own table: what it keeps of each client's process beside
// the record (the terminal, the input watch, the reader's unfinished line,
// the exec report, a Restart waiting for the end, the crashes behind a crash
// loop), by serial; and what it does when a client is removed. The client
// table only removes a record and announces it: process control hears that
// and ends the client's process, gives back its terminal and watch, drops its
// queued start or first-second check, and forgets its entry.
#include <unordered_map>

#include "core/core.h"
#include "core/proc_internal.h"

using namespace qvproc_internal;

namespace
{

std::unordered_map<unsigned, qvproc_child> &children()
{
    static std::unordered_map<unsigned, qvproc_child> table;
    return table;
}

// Whether this program runs client c's current process (a record copied
// from another table runs none here).
bool runs_here(const qv_client_t *c)
{
    if (c->computer != 0)
        return false;
    const qvproc_child *child = qvproc_child_find(c->serial);
    return c->pid > 0 && child != nullptr && child->pid == c->pid;
}

// Ends client c's process unless a stop already did; the line of old when no
// signal reaches it.
void end_process(qv_client_t *c)
{
    if (!runs_here(c) || qvproc_child_find(c->serial)->ending == c->pid)
        return;
    if (qvproc_client_terminate(c) != QV_RC_OK)
        dbg(QV_LVL_ERROR, "%s", _("Runaway client!  Save yourself!  Women and children first!!\n"));
}

// A client is being removed: its process ends and it gives back what it
// holds (its record is still in place); once it is gone, its entry goes.
void removal_listener(const qv_event_t &ev, void * /*data*/)
{
    if (ev.kind == QV_EV_CLIENT_REMOVING) {
        if (qvproc_child_find(ev.serial) == nullptr || ev.idx < 0 || ev.idx > qv_client_idx)
            return;
        qv_client_t *c = &qv_client_list[ev.idx];
        end_process(c);
        qvproc_client_release(c); // a crashed client's pair, a queued start, a pending check
    } else if (ev.kind == QV_EV_CLIENT_REMOVED) {
        children().erase(ev.serial);
    }
}

// Registered as the program starts, with the facts, before any listener of
// the layers above.
[[maybe_unused]] const bool listening =
    (qv_listen(QV_STAGE_FACTS, removal_listener, nullptr), true);

} // namespace

qvproc_child &qvproc_child_of(unsigned serial)
{
    return children()[serial];
}

const qvproc_child *qvproc_child_find(unsigned serial)
{
    auto it = children().find(serial);
    return it != children().end() ? &it->second : nullptr;
}

int qvproc_restart_pending(unsigned serial)
{
    const qvproc_child *child = qvproc_child_find(serial);
    return child != nullptr ? child->restart_pending : 0;
}

void qvproc_end_client(int idx)
{
    if (idx >= 0 && idx <= qv_client_idx)
        end_process(&qv_client_list[idx]);
}

namespace qvproc_internal
{

bool runs_process(const qv_client_t *c)
{
    return runs_here(c);
}

} // namespace qvproc_internal
