// What the view's files share: the engine it is attached to (view.cpp), the
// copy of its table (view_copy.cpp) and the actions (view_actions.cpp).
#ifndef QV_DESKTOP_VIEW_INTERNAL_H
#define QV_DESKTOP_VIEW_INTERNAL_H

#include <string>

#include <gio/gio.h>

#include "core/core.h"

namespace qvview_internal
{

extern GDBusConnection *view_bus;
extern std::string engine_owner; // the engine's unique name while attached, empty: none
extern bool closing;             // the view ends: what the engine does no longer matters

// How long the view waits for the engine's answer to Attach (ms).
constexpr int ATTACH_TIMEOUT_MS = 20000;
// Attach's arguments (the version of the link this view speaks) and the
// type of its answer.
GVariant *attach_args();
#define QVVIEW_SNAPSHOT_TYPE "(ua(ua{sv})a(txiubs)a{sv})"

// Takes the engine's snapshot: the table, the log, the totals and the
// settings. `fresh`: an engine this view had not attached to, whose log is
// all new; else the same engine's, after this view fell behind: only the
// log entries it lacks are added, and the clients are updated in place when
// the table holds the same ones.
void apply_snapshot(GVariant *reply, bool fresh);
// An Events signal of the engine, told to the core's listeners in order.
void on_events(GVariant *params);
// The engine sends this view nothing more until it asks for a snapshot.
void on_behind();
// Removes every copied client, as the core removes clients.
void forget_clients();
// The engine's settings, as its snapshot holds them (view.cpp).
void follow_settings(GVariant *settings);
// The set_setting action of a view (view.cpp): false when refused.
bool send_setting(const char *group, const char *key, const char *value);
// A client the engine added is in this view's table now: an add waiting
// for it is answered (view_actions.cpp).
void added_here(unsigned serial);
// The view's actions, put in use at attach.
qv_actions &remote();

} // namespace qvview_internal

#endif // QV_DESKTOP_VIEW_INTERNAL_H
