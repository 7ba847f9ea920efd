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

void qv_emit(const qv_event_t &ev)
{
    telling++;
    // By index: a listener may register another one while it is told.
    const std::vector<listener> &t = table();
    for (size_t i = 0; i < t.size(); i++) {
        const listener l = t[i];
        if (l.fn != nullptr)
            l.fn(ev, l.data);
    }
    telling--;
    drop_holes();
}
