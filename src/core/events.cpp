// The event stream: listeners in stage order, told synchronously.
#include <vector>

#include "core/core.h"

namespace
{

struct listener {
    qv_stage stage;
    qv_listener_fn fn; // null once removed while an event was being told
    void *data;
};

// By stage, then in the order registered. Made on first use, so that a
// listener may register from a static initialiser of its own.
std::vector<listener> &table()
{
    static std::vector<listener> t;
    return t;
}
int telling = 0;    // depth of qv_emit calls under way
bool holes = false; // a removal left a null entry to drop later

// The changes gathered for the listeners that show, one per client, in the
// order of each client's first change.
int gathering = 0; // depth of qv_gather_begin calls under way
std::vector<qv_event_t> gathered;

void drop_holes()
{
    if (!holes || telling > 0)
        return;
    std::erase_if(table(), [](const listener &l) { return l.fn == nullptr; });
    holes = false;
}

// Adds a listener after those of its stage and the ones before; once.
void insert(qv_stage stage, qv_listener_fn fn, void *data)
{
    std::vector<listener> &t = table();
    for (const listener &l : t)
        if (l.fn == fn && l.data == data)
            return;
    auto at = t.begin();
    while (at != t.end() && at->stage <= stage)
        ++at;
    t.insert(at, listener{stage, fn, data});
}

} // namespace

void qv_listen(qv_stage stage, qv_listener_fn fn, void *data)
{
    if (fn == nullptr)
        return;
    insert(stage, fn, data);
}

void qv_unlisten(qv_listener_fn fn, void *data)
{
    for (listener &l : table())
        if (l.fn == fn && l.data == data) {
            l.fn = nullptr;
            holes = true;
        }
    drop_holes();
}

namespace
{

// Tells the listeners of stages `from` to `to`.
void tell(const qv_event_t &ev, qv_stage from, qv_stage to)
{
    telling++;
    // By index: a listener may register another one while it is told.
    const std::vector<listener> &t = table();
    for (size_t i = 0; i < t.size(); i++) {
        const listener l = t[i];
        if (l.fn != nullptr && l.stage >= from && l.stage <= to)
            l.fn(ev, l.data);
    }
    telling--;
    drop_holes();
}

// Keeps a change for the listeners that show, merged with the client's
// change already kept.
void gather(const qv_event_t &ev)
{
    for (qv_event_t &kept : gathered)
        if (kept.serial == ev.serial) {
            kept.fields |= ev.fields;
            return;
        }
    gathered.push_back(ev);
}

// Tells the listeners that show what was gathered, each change with its
// client's slot now (a client inserted meanwhile moved it; the insertion's
// own event is told after). The slot is found through the table's hook, as
// the log's entries find theirs: the table calls the stream, never the
// other way round.
void tell_gathered()
{
    if (gathered.empty())
        return;
    std::vector<qv_event_t> due;
    due.swap(gathered);
    for (qv_event_t &ev : due) {
        const int idx = qvlog_slot_of != nullptr ? qvlog_slot_of(ev.serial) : -1;
        if (idx >= 0)
            ev.idx = idx;
        tell(ev, QV_STAGE_SHOW, QV_STAGE_SHOW);
    }
}

} // namespace

void qv_emit(const qv_event_t &ev)
{
    if (gathering > 0 && ev.kind == QV_EV_CLIENT_CHANGED && ev.status == 0) {
        tell(ev, QV_STAGE_FACTS, QV_STAGE_RECORD);
        gather(ev);
        return;
    }
    tell_gathered();
    tell(ev, QV_STAGE_FACTS, QV_STAGE_SHOW);
}

void qv_gather_begin()
{
    gathering++;
}

void qv_gather_end()
{
    if (gathering > 0 && --gathering == 0)
        tell_gathered();
}
