// The core's event stream and its actions: part of the core's header
// (core/core.h includes it; include that one).
#ifndef QV_CORE_EVENTS_H
#define QV_CORE_EVENTS_H

#include <string>

// ---------------------------------------------------------------- events
// The core announces what happens to the listeners registered at start-up
// (the facts, the history, the notifier, the window). It names none of them.
// A listener is called synchronously, in the order of its stage and then of
// its registration: what keeps a client's facts first, what records next,
// what shows last, so that a redraw always sees the facts and the records of
// the change it shows.

enum qv_event_kind {
    QV_EV_CLIENT_ADDED,    // idx: a client was added (appended, or inserted at idx)
    QV_EV_CLIENT_CHANGED,  // idx, fields: fields of the record were set (perhaps to the same value)
    QV_EV_CLIENT_REMOVING, // idx, serial: the client is about to go (its record still in place)
    QV_EV_CLIENT_REMOVED,  // idx, serial: it is gone; idx was its slot, later ones moved down
    QV_EV_LOG,             // entry: a message was kept in the log store
    QV_EV_OUTPUT,          // idx: output of the client arrived
    QV_EV_PROC_STARTED,    // idx, status: a process was forked (status 1 when the restart
                           //   check started it)
    QV_EV_PROC_EXITED,     // idx, status: its process was reaped (wait status), before the
                           //   client's state follows
    QV_EV_EXIT_REPORTED,   // idx: the log has said how it exited
    QV_EV_QUEUED,          // idx: the client joined the start queue
    QV_EV_UNIT_FINISHED,   // idx: the client finished a work unit (counted for the session)
    QV_EV_TOTALS,          // idx: the client reported its totals (units and CPU time)
    QV_EV_ENDING,          // the program ends now, without its main loop (SIGINT): what keeps
                           //   anything closes it
    QV_EV_SETTING,         // group, key: a setting of settings.ini was set (perhaps to the
                           //   same value); no client
};

// The fields of a client record a QV_EV_CLIENT_CHANGED names, one bit each,
// and the groups they belong to, all from one table (core/fields.def).
enum qv_field_place : unsigned {
#define QV_FIELD(NAME, name, type, key, groups, setter) QV_FP_##NAME,
#include "core/fields.def"
    QV_FIELD_COUNT
};
enum : unsigned {
#define QV_FIELD(NAME, name, type, key, groups, setter) QV_F_##NAME = 1U << QV_FP_##NAME,
#include "core/fields.def"
};
// What shows or keeps a field (fields.def says which of these each is in).
enum : unsigned {
    QV_G_ROW = 1U << 0,     // the client's row
    QV_G_NOTE = 1U << 1,    // the row's note (its countdown, crash loop, suspension)
    QV_G_DETAILS = 1U << 2, // the work-unit details
    QV_G_UNIT = 1U << 3,    // the data lines that describe the current unit
    QV_G_FACTS = 1U << 4,   // what the facts follow
    QV_G_RC = 1U << 5,      // the run-control file
};
// How a field is held and carried.
enum qv_field_type { QV_FT_TEXT, QV_FT_INT, QV_FT_FLOAT, QV_FT_PART };
struct qv_field_def {
    unsigned bit;
    const char *name; // the member's name
    qv_field_type type;
    const char *key; // its key on the wire
    unsigned groups; // QV_G_* bits
};
inline constexpr qv_field_def qv_field_table[QV_FIELD_COUNT] = {
#define QV_FIELD(NAME, name, type, key, groups, setter)                                            \
    {QV_F_##NAME, #name, QV_FT_##type, key, groups},
#include "core/fields.def"
};
// The fields in any of these groups.
constexpr unsigned qv_fields_in(unsigned groups)
{
    unsigned mask = 0;
    for (const qv_field_def &f : qv_field_table)
        if ((f.groups & groups) != 0)
            mask |= f.bit;
    return mask;
}
// What a client's summary (its row, with its note) shows, what its work-unit
// details show, the data lines that describe its current unit, what the
// facts follow, and what the run-control file holds of a client.
inline constexpr unsigned QV_FIELDS_ROW = qv_fields_in(QV_G_ROW | QV_G_NOTE);
inline constexpr unsigned QV_FIELDS_NOTE = qv_fields_in(QV_G_NOTE);
inline constexpr unsigned QV_FIELDS_DETAILS = qv_fields_in(QV_G_DETAILS);
inline constexpr unsigned QV_FIELDS_UNIT_DATA = qv_fields_in(QV_G_UNIT);
inline constexpr unsigned QV_FIELDS_FACTS = qv_fields_in(QV_G_FACTS);
inline constexpr unsigned QV_FIELDS_RC = qv_fields_in(QV_G_RC);
// Every field of the record.
inline constexpr unsigned QV_FIELDS_ALL = (1U << QV_FIELD_COUNT) - 1U;

// What a QV_F_CRASH_LOOP change says.
enum {
    QV_LOOP_ENTERED = 1,   // the client's crashes made a crash loop
    QV_LOOP_RECOVERED = 2, // it ran long enough without a crash: the loop is over
    QV_LOOP_CLEARED = 3,   // the user started it: the loop and its crashes are forgotten
};

struct qvlog_entry;
typedef struct qv_event {
    qv_event_kind kind = QV_EV_CLIENT_CHANGED;
    int idx = -1;                              // the client's slot at the time, -1 for none
    unsigned serial = 0;                       // the client's serial, 0 for none
    unsigned fields = 0;                       // QV_EV_CLIENT_CHANGED: QV_F_* bits
    int status = 0;                            // see the kinds
    const struct qvlog_entry *entry = nullptr; // QV_EV_LOG
    const char *group = nullptr;               // QV_EV_SETTING: the setting's group
    const char *key = nullptr;                 // QV_EV_SETTING: and its key
} qv_event_t;

// Listener stages, called in this order.
enum qv_stage { QV_STAGE_FACTS = 0, QV_STAGE_RECORD = 1, QV_STAGE_SHOW = 2 };

typedef void (*qv_listener_fn)(const qv_event_t &ev, void *data);

// Registers a listener (once: the same function and data again is ignored).
void qv_listen(qv_stage stage, qv_listener_fn fn, void *data);
// Removes it; harmless when it is not registered.
void qv_unlisten(qv_listener_fn fn, void *data);
// Tells every listener, at once: an event a listener raises is told in full
// before the rest of the listeners hear the one it was raised under, as if
// each listener had been called directly.
void qv_emit(const qv_event_t &ev);
// The same for client idx (its serial filled in); nothing for a bad index.
void qv_emit_client(qv_event_kind kind, int idx, unsigned fields = 0, int status = 0);
// Gathers the changes that one chunk of a client's output makes. Between
// these two calls a change (QV_EV_CLIENT_CHANGED with no status) is told at
// once to the listeners of the facts and records stages, which keep what
// each value was, and to those that show once, at the end: one change per
// client with every field named meanwhile. Any other event first tells them
// what was gathered so far, so that they hear everything in its order. The
// calls may nest; the outermost end tells.
void qv_gather_begin();
void qv_gather_end();

// ---------------------------------------------------------------- actions
// Everything that changes the clients or the engine's settings goes through
// one interface, used alike by the window, the control object and the
// command line. Clients are named
// by serial, which never changes, so that a caller far away (or late) never
// acts on the wrong client.

// The settings of a client: those the run-control file holds, and its
// priority (kept beside them). `fields` names those given (QV_F_HOSTNAME,
// QV_F_SETICMD, QV_F_AUTORES, QV_F_DELAY, QV_F_REMOVE_WORK, QV_F_PRIORITY); a
// text given as absent (has_* false) is left absent. A client added without
// a priority runs at idle priority.
struct qv_client_settings {
    unsigned fields = 0;
    bool has_hostname = false;
    bool has_seticmd = false;
    std::string hostname;
    std::string seticmd;
    int autores = 1;
    int delay = 600;
    int remove_work = 0;
    int priority = 2; // QV_PRIORITY_IDLE
};

class qv_actions
{
  public:
    qv_actions() = default;
    qv_actions(const qv_actions &) = delete;
    qv_actions &operator=(const qv_actions &) = delete;
    qv_actions(qv_actions &&) = delete;
    qv_actions &operator=(qv_actions &&) = delete;
    virtual ~qv_actions() = default;
    // Pop-up Start and Stop of one client.
    virtual void start(unsigned serial) = 0;
    virtual void stop(unsigned serial) = 0;
    // Suspend and Resume of one client by the user: its process group is
    // stopped (SIGSTOP) and continued (SIGCONT); see qvsuspend_refusal for
    // what each refuses. A Resume continues a client only when no computing
    // preference keeps it suspended.
    virtual void suspend(unsigned serial) = 0;
    virtual void resume(unsigned serial) = 0;
    // Restart of one client: stopped, and started once its process has
    // ended; a client without a process is started.
    virtual void restart(unsigned serial) = 0;
    // Start all, Stop all.
    virtual void start_all() = 0;
    virtual void stop_all() = 0;
    // A new client with these settings, at slot `at` (-1: at the end); the
    // run-control file is saved. Its serial, or 0 when none was added.
    virtual unsigned add(const qv_client_settings &settings, int at = -1) = 0;
    // Changes the settings given; the run-control file is saved. False when
    // the client is gone.
    virtual bool edit(unsigned serial, const qv_client_settings &settings) = 0;
    // Removes the client (stopping it); the run-control file is saved.
    virtual bool remove(unsigned serial) = 0;
    // Sets one of the engine's settings (a row of the settings table the
    // engine owns) to `value`, as settings.ini writes it ("true", "10",
    // "18:00"), once qv_actions_setting_ok takes it. False when it is
    // refused: said in this process's log, nothing kept and nothing sent.
    virtual bool set_setting(const char *group, const char *key, const char *value) = 0;
    // Stops every client and ends the program's main loop.
    virtual void exit() = 0;
};

// Whether `value` is one the engine's setting group/key takes, by the rule
// its reader applies (qvsettings_check); a key that is no setting, or one
// each window keeps for itself, is refused too. A refusal is said in the
// log and its reason given in `why` (when not null), for a caller far away.
bool qv_actions_setting_ok(const char *group, const char *key, const char *value,
                           std::string *why = nullptr);

// The actions in use: the core's own, acting on this process's table, or
// those put in their place (a window attached to an engine carries them to it).
qv_actions &qv_actions_get();
// Puts other actions in use (null: the core's own again).
void qv_actions_use(qv_actions *actions);
// What the core's exit action runs once every client was told to stop (the
// program leaves its main loop there); none by default.
void qv_actions_on_exit(void (*quit)());

#endif // QV_CORE_EVENTS_H
