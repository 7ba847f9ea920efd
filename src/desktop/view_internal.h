// What the view's files share: the mirror of one engine (its copy of the
// engine's table, view_copy.cpp, and the actions carried to it,
// view_actions.cpp), the engine this window is attached to (view.cpp) and
// the fleet's computers (fleet*.cpp), each one mirror.
#ifndef QV_DESKTOP_VIEW_INTERNAL_H
#define QV_DESKTOP_VIEW_INTERNAL_H

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "core/core.h"

namespace qvview_internal
{

extern bool closing; // the window ends: what the engines do no longer matters

// How long a mirror waits for the engine's answer to Attach (ms).
constexpr int ATTACH_TIMEOUT_MS = 20000;
// Attach's arguments (the version of the link this view speaks) and the
// type of its answer.
GVariant *attach_args();
#define QVVIEW_SNAPSHOT_TYPE "(ua(ua{sv})a(txiubs)a{sv})"
#define QVVIEW_EVENTS_TYPE "(ta(yu)a(ui)a(uua{sv})aa{sv}a(txiubs)a{sv})"

// Whether Attach failed because the engine speaks another version of the
// link (an engine of another release).
bool another_release(GError *error);

// One engine whose clients this process copies into its client table: made
// from the engine's snapshot, kept current from its numbered batches of
// events, each told to the core's listeners as the core tells it. Its
// actions go to that engine as its methods.
//
// Computer 0 is the engine of this session, which a view is attached to:
// its records keep the engine's serials and it carries the engine's totals
// and settings. Any other is a computer the window lists: its records are
// marked with its number and get serials of this process's own, from
// COPY_SERIAL_BASE up, which no engine gives; the mirror keeps the engine's
// serial of each.
class mirror
{
  public:
    // `origin`: what its log entries are marked with (qvfleet_origin_label
    // names it); a computer's number may pass to another when the list
    // changes, its origin never does.
    explicit mirror(int computer, int origin = 0)
        : computer_(computer), origin_(origin != 0 ? origin : computer)
    {
    }
    mirror(const mirror &) = delete;
    mirror &operator=(const mirror &) = delete;
    mirror(mirror &&) = delete;
    mirror &operator=(mirror &&) = delete;
    ~mirror() = default;

    static constexpr unsigned COPY_SERIAL_BASE = 0x80000000U;

    int computer() const
    {
        return computer_;
    }
    GDBusConnection *bus() const
    {
        return bus_;
    }
    // The engine's unique name while attached; empty: none.
    const std::string &owner() const
    {
        return owner_;
    }

    // Follows the engine's signals on `bus` (held) from now on; null lets
    // the connection go. The engine is not attached yet.
    void use_bus(GDBusConnection *bus);
    // Attached to the engine `owner`, whose Attach answered `reply`. `fresh`:
    // an engine this mirror had not attached to, whose log is all new; else
    // the same one again, whose clients are updated in place where they
    // still are and whose log entries this mirror lacks are added. A null
    // reply only names the engine.
    void attached(const std::string &owner, GVariant *reply, bool fresh);
    // Takes a snapshot of the engine's (the answer to Attach), as `attached`
    // does; an Events signal of the engine, told to the core's listeners in
    // order; and asks the engine for a fresh snapshot (this mirror fell
    // behind): batches wait until it is here.
    void apply_snapshot(GVariant *reply, bool fresh);
    void on_events(GVariant *params);
    void resync();
    // The engine is gone from reach (its name left the bus, or the
    // connection closed): its rows stay as last known.
    void detached();
    // Whether `owner`, whose Attach answered `reply`, is the engine this
    // mirror last attached to: the same unique name, and its batches
    // numbered on from those taken (an engine started anew numbers them
    // from the start, even where a bus started anew gives it the same name).
    bool same_engine(const std::string &owner, GVariant *reply) const;
    // Removes every record this mirror copied, as the core removes clients.
    void forget_clients();
    // This mirror's records, by slot in table order.
    std::vector<int> slots() const;
    // The local serial of the engine's client `engine_serial` (0: none here),
    // and the engine's serial of a local one (0: not this mirror's).
    unsigned local_serial(unsigned engine_serial) const;
    unsigned engine_serial(unsigned local) const;

    // Calls one of the engine's methods without waiting for it; the log
    // says when it fails (or no engine is attached).
    void call(const char *method, GVariant *args) const;
    // The actions carried to this engine, by local serial.
    qv_actions &actions();

    // What the owner of the mirror hears besides (each may be empty): the
    // engine told of trouble with a client, its notification was clicked
    // (local serials); a setting of the engine changed.
    using serial_fn = std::function<void(unsigned)>;
    using setting_fn = std::function<void(const char *group, const char *key, bool present,
                                          const char *value, const char *origin)>;
    void hear(serial_fn attention, serial_fn show, setting_fn setting)
    {
        on_attention_ = std::move(attention);
        on_show_ = std::move(show);
        on_setting_ = std::move(setting);
    }

  private:
    void copy_client(int at, unsigned engine, GVariant *values, GVariant *later);
    void copy_log(GVariant *entries);
    void copy_globals(GVariant *globals);
    bool same_clients(GVariant *clients) const;
    void refresh(GVariant *clients);
    void tell(guchar kind, guint32 serial, guint32 fields, gint32 status, GVariantIter *added,
              std::map<unsigned, GVariant *> &later);
    void say_heard();
    void removed(unsigned local);
    static void on_signal(GDBusConnection *bus, const gchar *sender, const gchar *path,
                          const gchar *interface, const gchar *name, GVariant *params,
                          gpointer data);
    static void resync_reply(GObject *source, GAsyncResult *res, gpointer data);
    static gboolean heard_cb(gpointer data);

    int computer_;
    int origin_;
    GDBusConnection *bus_ = nullptr;
    guint subscription_ = 0;
    std::string owner_;
    std::string last_owner_;
    guint64 batch_seen_ = 0;     // the last batch taken (or the snapshot's)
    guint64 last_log_seq_ = 0;   // the engine's newest log entry copied
    guint32 engine_history_ = 0; // the generation of the engine's history last heard
    bool resyncing_ = false;     // a fresh snapshot is on its way: batches wait for it
    guint heard_idle_ = 0;
    std::map<unsigned, unsigned> to_local_;  // engine serial -> local (computers > 0)
    std::map<unsigned, unsigned> to_engine_; // local serial -> engine
    qv_actions *actions_ = nullptr;
    serial_fn on_attention_;
    serial_fn on_show_;
    setting_fn on_setting_;
};

// The mirror of this session's engine, in a view.
mirror &here();

// The engine's settings, as its snapshot holds them (view.cpp).
void follow_settings(GVariant *settings);
// The set_setting action of a view (view.cpp): false when refused.
bool send_setting(const char *group, const char *key, const char *value);
// A client an engine added is in this window's table now: an add waiting
// for it is answered (view_actions.cpp).
void added_here();
// The actions of a mirror (view_actions.cpp).
qv_actions *make_actions(mirror &m);

} // namespace qvview_internal

#endif // QV_DESKTOP_VIEW_INTERNAL_H
