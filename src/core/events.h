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

// The fields of a client record a QV_EV_CLIENT_CHANGED names.
enum : unsigned {
    QV_F_HOSTNAME = 1U << 0,
    QV_F_SETICMD = 1U << 1,
    QV_F_ACCOUNT = 1U << 2,
    QV_F_PLATFORM = 1U << 3,
    QV_F_VERSION = 1U << 4,
    QV_F_COORDS = 1U << 5,
    QV_F_RECDATE = 1U << 6,
    QV_F_SOURCE = 1U << 7,
    QV_F_BASEFREQ = 1U << 8,
    QV_F_TASK = 1U << 9,
    QV_F_COMPLETED = 1U << 10,
    QV_F_AUTORES = 1U << 11,
    QV_F_DELAY = 1U << 12,
    QV_F_REMOVE_WORK = 1U << 13,
    QV_F_DIED = 1U << 14,
    QV_F_USER_STOPPED = 1U << 15,
    QV_F_STATE = 1U << 16,
    QV_F_DOP_SHIFT_RT = 1U << 17,
    QV_F_LAST_SHIFT = 1U << 18,
    QV_F_FFT_LEN = 1U << 19,
    QV_F_UNITS_DONE = 1U << 20,
    QV_F_CPU_TIME = 1U << 21,
    QV_F_START_PHASE = 1U << 22,
    QV_F_TOTAL_UNITS = 1U << 23,
    QV_F_CRASH_LOOP = 1U << 24, // status: a QV_LOOP_* saying what happened to the loop
    QV_F_SUSPEND = 1U << 25,    // its suspension began, ended or changed its reasons
    QV_F_PRIORITY = 1U << 26,
    // Groups: what a client's summary (its row, with its note) shows, what its work-unit
    // details show, and the data lines that describe its current unit.
    QV_FIELDS_ROW = QV_F_HOSTNAME | QV_F_ACCOUNT | QV_F_COMPLETED | QV_F_STATE | QV_F_START_PHASE |
                    QV_F_CRASH_LOOP | QV_F_SUSPEND,
    QV_FIELDS_DETAILS = QV_F_HOSTNAME | QV_F_PLATFORM | QV_F_VERSION | QV_F_COORDS | QV_F_RECDATE |
                        QV_F_SOURCE | QV_F_BASEFREQ | QV_F_TASK | QV_F_COMPLETED |
                        QV_F_DOP_SHIFT_RT | QV_F_LAST_SHIFT | QV_F_FFT_LEN,
    QV_FIELDS_UNIT_DATA = QV_F_COORDS | QV_F_RECDATE | QV_F_SOURCE | QV_F_BASEFREQ,
    // What the run-control file holds of a client.
    QV_FIELDS_RC = QV_F_HOSTNAME | QV_F_SETICMD | QV_F_AUTORES | QV_F_DELAY | QV_F_REMOVE_WORK,
    // Every field of the record: up to the last bit above (a new field moves it).
    QV_FIELDS_ALL = (QV_F_PRIORITY << 1U) - 1U,
};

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
    // run-control file is saved. Its serial, or 0 when the table is full.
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
