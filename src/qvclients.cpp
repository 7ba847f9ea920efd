// The client table: the one place where client records are made and removed.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "quorvane.h"

qv_client_t qv_client_list[QV_MAX_CLIENTS];
int qv_client_idx = -1;

namespace
{

unsigned next_serial = 1; // 0 is never a client's serial

enum redraw { REDRAW_NONE = 0, REDRAW_ROW = 1, REDRAW_DETAILS = 2, REDRAW_BOTH = 3 };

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
    dbg(QV_LVL_ERROR, "%s() BAD INDEX! (%d)\n", name, idx);
    return false;
}

// Asks the list row and/or the details window of client idx to redraw.
void request_redraws(int idx, int what)
{
    if (what & REDRAW_ROW)
        qvwin_status_change(idx);
    if (what & REDRAW_DETAILS)
        qvwin_details_change(idx);
}

// Replaces one text field with a private copy of `text` (null: absent). The
// copy is made before the old text is released, so `text` may be the field's
// own current text.
qv_rc set_text(const char *name, int idx, char *qv_client_t::*field, const char *text, int what)
{
    if (!setter_index_ok(name, idx))
        return QV_RC_BAD_INDEX;
    qv_client_t *c = &qv_client_list[idx];
    char *current = c->*field;
    if (text != nullptr && current != nullptr && strcmp(current, text) == 0) {
        // Clients repeat themselves ("Working" after every Doppler step): the
        // copy already held is the same text, so keep it.
        request_redraws(idx, what);
        return QV_RC_OK;
    }
    char *copy = nullptr;
    if (text != nullptr) {
        size_t size = strlen(text) + 1;
        copy = static_cast<char *>(malloc(size));
        if (copy == nullptr) {
            free(c->*field);
            c->*field = nullptr;
            dbg(QV_LVL_ERROR, "%s() failed to allocate %d bytes.\n", name, static_cast<int>(size));
            return QV_RC_NO_MEMORY;
        }
        memcpy(copy, text, size);
    }
    free(c->*field);
    c->*field = copy;
    request_redraws(idx, what);
    return QV_RC_OK;
}

// Stores one number field of client idx and asks for its redraws.
template <typename T>
qv_rc set_number(const char *name, int idx, T qv_client_t::*field, T value, int what)
{
    if (!setter_index_ok(name, idx))
        return QV_RC_BAD_INDEX;
    qv_client_list[idx].*field = value;
    request_redraws(idx, what);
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
// pending start, frees its texts, closes its details window and moves every
// later record down one slot.
qv_rc qv_client_del(int idx)
{
    if (!index_ok(idx)) {
        dbg(QV_LVL_ERROR, "qv_client_del() BAD INDEX!\n");
        return QV_RC_BAD_INDEX;
    }
    qv_client_t *c = &qv_client_list[idx];
    if (c->pid > 0 && qvproc_client_terminate(c) != QV_RC_OK)
        dbg(QV_LVL_ERROR, "Runaway client!  Save yourself!  Women and children first!!\n");
    qvhist_client_removed(idx);
    qvproc_client_release(c); // a crashed client's pair, a queued start, a pending check
    free_texts(c);
    if (c->expanded != nullptr) {
        qvwin_details_destroy(c->expanded);
        c->expanded = nullptr;
    }
    for (int i = idx; i < qv_client_idx; i++) {
        qv_client_list[i] = qv_client_list[i + 1];
        qv_client_list[i].index--;
    }
    qv_client_list[qv_client_idx] = qv_client_t{};
    qv_client_idx--;
    return QV_RC_OK;
}

// The record in slot idx, or null (reported) for a bad index.
qv_client_t *qv_client_get(int idx)
{
    if (!index_ok(idx)) {
        dbg(QV_LVL_ERROR, "qv_client_get() BAD INDEX REQUEST! (%d)\n", idx);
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

// A data line of the current work unit: stored, then told to the history.
#define QV_UNIT_DATA_SETTER(field)                                                                 \
    qv_rc qv_client_set_##field(int idx, const char *field)                                        \
    {                                                                                              \
        qv_rc rc =                                                                                 \
            set_text("qv_client_set_" #field, idx, &qv_client_t::field, field, REDRAW_DETAILS);    \
        if (rc == QV_RC_OK)                                                                        \
            qvhist_unit_data(idx);                                                                 \
        return rc;                                                                                 \
    }

QV_TEXT_SETTER(hostname, REDRAW_BOTH)
QV_TEXT_SETTER(seticmd, REDRAW_NONE)
QV_TEXT_SETTER(account, REDRAW_ROW)
QV_TEXT_SETTER(platform, REDRAW_DETAILS)
QV_TEXT_SETTER(version, REDRAW_DETAILS)
QV_UNIT_DATA_SETTER(coords)
QV_UNIT_DATA_SETTER(recdate)
QV_UNIT_DATA_SETTER(source)
QV_UNIT_DATA_SETTER(basefreq)
QV_TEXT_SETTER(task, REDRAW_DETAILS)
// NOLINTEND(bugprone-macro-parentheses)

// Stores the progress; the history takes its point before the redraws, so
// that they show the time left from it.
qv_rc qv_client_set_completed(int idx, float percent)
{
    qvfacts_completed(idx, percent); // judges the progress against the value held
    if (index_ok(idx)) {
        qv_client_list[idx].completed = percent;
        qvhist_progress(idx);
    }
    return set_number("qv_client_set_completed", idx, &qv_client_t::completed, percent,
                      REDRAW_BOTH);
}

// One more finished unit for this client and for the session; then the
// window hears of the new session count. No redraw of the client.
qv_rc qv_client_increment_work(int idx)
{
    if (!setter_index_ok("qv_client_increment_work", idx))
        return QV_RC_BAD_INDEX;
    qv_client_list[idx].units_done++;
    session_complete++;
    qvwin_increment_session_work();
    qvhist_unit_done(idx);
    return QV_RC_OK;
}

qv_rc qv_client_set_autores(int idx, int flag)
{
    return set_number("qv_client_set_autores", idx, &qv_client_t::autores, flag, REDRAW_NONE);
}

qv_rc qv_client_set_delay(int idx, int value)
{
    return set_number("qv_client_set_delay", idx, &qv_client_t::delay, value, REDRAW_NONE);
}

qv_rc qv_client_set_remove_work(int idx, int flag)
{
    return set_number("qv_client_set_remove_work", idx, &qv_client_t::remove_work, flag,
                      REDRAW_NONE);
}

qv_rc qv_client_set_died(int idx, int flag)
{
    return set_number("qv_client_set_died", idx, &qv_client_t::died, flag, REDRAW_NONE);
}

qv_rc qv_client_set_user_stopped(int idx, int flag)
{
    return set_number("qv_client_set_user_stopped", idx, &qv_client_t::user_stopped, flag,
                      REDRAW_NONE);
}

qv_rc qv_client_set_state(int idx, int state)
{
    return set_number("qv_client_set_state", idx, &qv_client_t::state, state, REDRAW_ROW);
}

qv_rc qv_client_set_dop_shift_rt(int idx, float rt)
{
    return set_number("qv_client_set_dop_shift_rt", idx, &qv_client_t::dop_shift_rt, rt,
                      REDRAW_DETAILS);
}

qv_rc qv_client_set_last_shift(int idx, float last)
{
    return set_number("qv_client_set_last_shift", idx, &qv_client_t::last_shift, last,
                      REDRAW_DETAILS);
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
    return set_number("qv_client_set_fft_len", idx, &qv_client_t::fft_len, value, REDRAW_DETAILS);
}

qv_rc qv_client_set_units_done(int idx, int units)
{
    return set_number("qv_client_set_units_done", idx, &qv_client_t::units_done, units,
                      REDRAW_NONE);
}

// The client's CPU time from its totals line: recorded with its unit count.
qv_rc qv_client_set_cpu_time(int idx, float cpu)
{
    qv_rc rc = set_number("qv_client_set_cpu_time", idx, &qv_client_t::cpu_time, cpu, REDRAW_NONE);
    if (rc == QV_RC_OK)
        qvhist_totals(idx);
    return rc;
}
