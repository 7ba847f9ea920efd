// What the engine's side of the link shares between its files: the views
// attached and the news gathered for them (link_events.cpp sends it; link.cpp
// answers the views' calls).
#ifndef QV_DESKTOP_LINK_INTERNAL_H
#define QV_DESKTOP_LINK_INTERNAL_H

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <utility>

#include <gio/gio.h>

namespace qvlink_internal
{

// One window attached: the watch on its bus name, and the batches sent to
// it that it has not said it took yet (their numbers and sizes). Past
// qvlink_behind_bytes of those it is behind: it is sent nothing more until
// it asks for a fresh snapshot.
struct view_state {
    guint watch = 0;
    std::deque<std::pair<guint64, size_t>> unheard;
    size_t unheard_bytes = 0;
    bool behind = false;
};

extern GDBusConnection *bus;
extern std::string path;
extern std::map<std::string, view_state> views; // by the view's unique bus name

// Emits a signal of the interface to every view (destination null) or one.
void emit(const char *name, GVariant *args, const char *destination = nullptr);
// Sees each signal as it is emitted (tests; null: nothing).
extern void (*tap)(const char *name, GVariant *args, const char *destination);
// The engine's listener: each event is noted for the next batch.
void listener(const qv_event_t &ev, void *data);
// The number of the last batch sent (0: none yet): a snapshot holds every
// batch up to it.
guint64 last_batch();
// The totals, the history's generation and the restart check's next run:
// all of them and the last batch's number (`all`: the snapshot's), or what
// changed of them since the last batch.
GVariant *globals_variant(bool all);
// The kinds of event on the wire that take the next item of a batch's
// details (the fields and status of a change, the wait status of a process
// started or ended, the slot of a client added).
inline bool has_details(unsigned char kind)
{
    return kind == 'c' || kind == 's' || kind == 'x' || kind == 'a';
}
// The view `name` took every batch up to `seq`.
void heard(const char *name, guint64 seq);

} // namespace qvlink_internal

#endif // QV_DESKTOP_LINK_INTERNAL_H
