// The client table: the one place where client records are made and removed.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/core.h"

qv_client_t qv_client_list[QV_MAX_CLIENTS];
int qv_client_idx = -1;

namespace
{

unsigned next_serial = 1; // 0 is never a client's serial

// True when idx names a client: 0 to qv_client_idx.
bool index_ok(int idx)
{
    return idx >= 0 && idx <= qv_client_idx;
}

// The shared index check of the setters: reports "<name>() BAD INDEX! (n)".
bool setter_index_ok(const char *name, int idx)
{
    if (index_ok(idx))
        return true;
    dbg(QV_LVL_ERROR, _("%s() BAD INDEX! (%d)\n"), name, idx);
    return false;
}

// Announces that a field of client idx was set.
void changed(int idx, unsigned field)
{
    qv_emit_client(QV_EV_CLIENT_CHANGED, idx, field);
}

// Replaces one text field with a private copy of `text` (null: absent). The
// copy is made before the old text is released, so `text` may be the field's
// own current text.
qv_rc set_text(const char *name, int idx, char *qv_client_t::*field, const char *text,
               unsigned what)
{
    if (!setter_index_ok(name, idx))
        return QV_RC_BAD_INDEX;
    qv_client_t *c = &qv_client_list[idx];
    char *current = c->*field;
    if (text != nullptr && current != nullptr && strcmp(current, text) == 0) {
        // Clients repeat themselves ("Working" after every Doppler step): the
        // copy already held is the same text, so keep it.
        changed(idx, what);
        return QV_RC_OK;
    }
    char *copy = nullptr;
    if (text != nullptr) {
        size_t size = strlen(text) + 1;
        copy = static_cast<char *>(malloc(size));
        if (copy == nullptr) {
            free(c->*field);
            c->*field = nullptr;
            dbg(QV_LVL_ERROR,
                qv_ngettext("%s() failed to allocate %d byte.\n",
                            "%s() failed to allocate %d bytes.\n", size),
                name, static_cast<int>(size));
            return QV_RC_NO_MEMORY;
        }
        memcpy(copy, text, size);
    }
    free(c->*field);
    c->*field = copy;
    changed(idx, what);
    return QV_RC_OK;
}

// Stores one number field of client idx and announces it.
template <typename T>
qv_rc set_number(const char *name, int idx, T qv_client_t::*field, T value, unsigned what)
{
    if (!setter_index_ok(name, idx))
        return QV_RC_BAD_INDEX;
    qv_client_list[idx].*field = value;
    changed(idx, what);
    return QV_RC_OK;
}

// Releases every text a record owns and leaves them absent.
void free_texts(qv_client_t *c)
{
    char *qv_client_t::*const texts[] = {
        &qv_client_t::hostname, &qv_client_t::seticmd, &qv_client_t::account, &qv_client_t::version,
        &qv_client_t::platform, &qv_client_t::coords,  &qv_client_t::recdate, &qv_client_t::source,
        &qv_client_t::basefreq, &qv_client_t::task,
    };
    for (auto field : texts) {
        free(c->*field);
        c->*field = nullptr;
    }
}

} // namespace

// Claims the next slot. A full table is refused: result 1, *index -1.
qv_rc qv_client_new(int *index)
{
    if (qv_client_idx + 1 >= QV_MAX_CLIENTS) {
        *index = -1;
        return QV_RC_BAD_INDEX;
    }
    qv_client_idx++;
    if (qv_client_init(&qv_client_list[qv_client_idx]) != QV_RC_OK) {
        qv_client_idx--;
        *index = -1;
        return QV_RC_BAD_INDEX;
    }
    *index = qv_client_idx;
    return QV_RC_OK;
}

// Claims slot `at` for a new client, moving every record from `at` on up one
// slot, serial and all. Refused (1, *index -1, nothing moved) when the table is
// full or `at` is not 0 to qv_client_idx + 1.
qv_rc qv_client_new_at(int at, int *index)
{
    if (at < 0 || at > qv_client_idx + 1 || qv_client_idx + 1 >= QV_MAX_CLIENTS) {
        *index = -1;
        return QV_RC_BAD_INDEX;
    }
    qv_client_idx++;
    for (int i = qv_client_idx; i > at; i--) {
        qv_client_list[i] = qv_client_list[i - 1];
        qv_client_list[i].index++;
    }
    qv_client_init(&qv_client_list[at]); // its old contents live on one slot up
    qv_client_list[at].index = at;
    *index = at;
    return QV_RC_OK;
}

// Gives every field its starting value; meant for the slot just claimed.
qv_rc qv_client_init(qv_client_t *newbie)
{
    *newbie = qv_client_t{};
    newbie->index = qv_client_idx;
    newbie->autores = 1;
    newbie->delay = 600;
    newbie->user_stopped = 1;
    newbie->state = QV_STATE_STOPPED;
    newbie->serial = next_serial++;
    return QV_RC_OK;
}

// Removes client idx: stops its process, gives back its pty pair, watch and
// pending start, frees its texts and moves every later record down one slot.
// Listeners hear of it before (its record still there) and after.
qv_rc qv_client_del(int idx)
{
    if (!index_ok(idx)) {
        dbg(QV_LVL_ERROR, "%s", _("qv_client_del() BAD INDEX!\n"));
        return QV_RC_BAD_INDEX;
    }
    qv_client_t *c = &qv_client_list[idx];
    if (c->pid > 0 && qvproc_client_terminate(c) != QV_RC_OK)
        dbg(QV_LVL_ERROR, "%s", _("Runaway client!  Save yourself!  Women and children first!!\n"));
    qv_emit_client(QV_EV_CLIENT_REMOVING, idx);
    const unsigned serial = c->serial;
    qvproc_client_release(c); // a crashed client's pair, a queued start, a pending check
    free_texts(c);
    for (int i = idx; i < qv_client_idx; i++) {
        qv_client_list[i] = qv_client_list[i + 1];
        qv_client_list[i].index--;
    }
    qv_client_list[qv_client_idx] = qv_client_t{};
    qv_client_idx--;
    qv_event_t gone{QV_EV_CLIENT_REMOVED};
    gone.idx = idx;
    gone.serial = serial;
    qv_emit(gone);
    return QV_RC_OK;
}

// The record in slot idx, or null (reported) for a bad index.
qv_client_t *qv_client_get(int idx)
{
    if (!index_ok(idx)) {
        dbg(QV_LVL_ERROR, _("qv_client_get() BAD INDEX REQUEST! (%d)\n"), idx);
        return nullptr;
    }
    return &qv_client_list[idx];
}

// The current slot of the client with this serial, or -1 once it is gone.
int qv_client_find_serial(unsigned serial)
{
    for (int i = 0; i <= qv_client_idx; i++)
        if (qv_client_list[i].serial == serial)
            return i;
    return -1;
}

// Removes every client without stopping anything (tests only).
void qv_client_reset_table()
{
    for (int i = 0; i <= qv_client_idx; i++) {
        free_texts(&qv_client_list[i]);
        qv_client_list[i] = qv_client_t{};
    }
    qv_client_idx = -1;
}

// One text setter: its name, field and parameter share the field's name, so
// the macro argument cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define QV_TEXT_SETTER(field, what)                                                                \
    qv_rc qv_client_set_##field(int idx, const char *field)                                        \
    {                                                                                              \
        return set_text("qv_client_set_" #field, idx, &qv_client_t::field, field, what);           \
    }

QV_TEXT_SETTER(hostname, QV_F_HOSTNAME)
QV_TEXT_SETTER(seticmd, QV_F_SETICMD)
QV_TEXT_SETTER(account, QV_F_ACCOUNT)
QV_TEXT_SETTER(platform, QV_F_PLATFORM)
QV_TEXT_SETTER(version, QV_F_VERSION)
QV_TEXT_SETTER(coords, QV_F_COORDS)
QV_TEXT_SETTER(recdate, QV_F_RECDATE)
QV_TEXT_SETTER(source, QV_F_SOURCE)
QV_TEXT_SETTER(basefreq, QV_F_BASEFREQ)
QV_TEXT_SETTER(task, QV_F_TASK)
// NOLINTEND(bugprone-macro-parentheses)

// Stores the progress. The facts and the history hear of it before what
// shows it, so that a redraw shows the time left from the new point.
qv_rc qv_client_set_completed(int idx, float percent)
{
    return set_number("qv_client_set_completed", idx, &qv_client_t::completed, percent,
                      QV_F_COMPLETED);
}

// One more finished unit for this client and for the session.
qv_rc qv_client_increment_work(int idx)
{
    if (!setter_index_ok("qv_client_increment_work", idx))
        return QV_RC_BAD_INDEX;
    qv_client_list[idx].units_done++;
    session_complete++;
    qv_emit_client(QV_EV_UNIT_FINISHED, idx);
    return QV_RC_OK;
}

qv_rc qv_client_set_autores(int idx, int flag)
{
    return set_number("qv_client_set_autores", idx, &qv_client_t::autores, flag, QV_F_AUTORES);
}

qv_rc qv_client_set_delay(int idx, int value)
{
    return set_number("qv_client_set_delay", idx, &qv_client_t::delay, value, QV_F_DELAY);
}

qv_rc qv_client_set_remove_work(int idx, int flag)
{
    return set_number("qv_client_set_remove_work", idx, &qv_client_t::remove_work, flag,
                      QV_F_REMOVE_WORK);
}

qv_rc qv_client_set_died(int idx, int flag)
{
    return set_number("qv_client_set_died", idx, &qv_client_t::died, flag, QV_F_DIED);
}

qv_rc qv_client_set_user_stopped(int idx, int flag)
{
    return set_number("qv_client_set_user_stopped", idx, &qv_client_t::user_stopped, flag,
                      QV_F_USER_STOPPED);
}

qv_rc qv_client_set_state(int idx, int state)
{
    // A suspended client shows Suspended until it is continued; what its
    // output said meanwhile (read after the stop) is the state it takes then.
    // An end (Crashed, Stopped) is shown at once.
    if (index_ok(idx) && qv_client_list[idx].suspend.stopped != 0 &&
        (state == QV_STATE_WORKING || state == QV_STATE_TRANSFERRING ||
         state == QV_STATE_WAITING)) {
        qv_client_list[idx].suspend.resume_state = state;
        return QV_RC_OK;
    }
    return set_number("qv_client_set_state", idx, &qv_client_t::state, state, QV_F_STATE);
}

qv_rc qv_client_set_dop_shift_rt(int idx, float rt)
{
    return set_number("qv_client_set_dop_shift_rt", idx, &qv_client_t::dop_shift_rt, rt,
                      QV_F_DOP_SHIFT_RT);
}

qv_rc qv_client_set_last_shift(int idx, float last)
{
    return set_number("qv_client_set_last_shift", idx, &qv_client_t::last_shift, last,
                      QV_F_LAST_SHIFT);
}

// Stores the length truncated toward zero. The value comes from a client's
// output, so one beyond the range of int is held at the nearest end of it and
// one that is not a number counts as 0 instead of being converted blindly.
qv_rc qv_client_set_fft_len(int idx, float len)
{
    int value = 0;
    if (len >= 2147483648.0F)
        value = INT_MAX;
    else if (len <= -2147483648.0F)
        value = INT_MIN;
    else if (!std::isnan(len))
        value = static_cast<int>(len);
    return set_number("qv_client_set_fft_len", idx, &qv_client_t::fft_len, value, QV_F_FFT_LEN);
}

qv_rc qv_client_set_units_done(int idx, int units)
{
    return set_number("qv_client_set_units_done", idx, &qv_client_t::units_done, units,
                      QV_F_UNITS_DONE);
}

// The client's own count of units from its totals line (each client its own:
// two clients' totals lines may come interleaved).
qv_rc qv_client_set_total_units(int idx, int units)
{
    return set_number("qv_client_set_total_units", idx, &qv_client_t::total_units, units,
                      QV_F_TOTAL_UNITS);
}

// The client's CPU time from its totals line: recorded with its unit count.
qv_rc qv_client_set_cpu_time(int idx, float cpu)
{
    qv_rc rc =
        set_number("qv_client_set_cpu_time", idx, &qv_client_t::cpu_time, cpu, QV_F_CPU_TIME);
    if (rc == QV_RC_OK)
        qv_emit_client(QV_EV_TOTALS, idx);
    return rc;
}
