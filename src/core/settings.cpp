// Settings the run-control file does not hold (sort order, log times shown,
// notifications on, the restart and stop rules): a key file under
// $XDG_CONFIG_HOME/quorvane/, read once on first use. A change is kept at
// once and written a moment later, atomically, together with any that follow
// it: clicking a column title twice, or moving a number up and down in the
// Preferences, costs one write, outside the handler of the click.
//
// The engine and its windows share the file, each writing the settings it
// owns: a write reads the file again, under a lock on its folder, puts in
// the keys this process changed and leaves every other as it finds it.
#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/core.h"

namespace
{

GKeyFile *settings_keys;                 // null until first use
char *settings_path;                     // the file in use; null until settled
char *settings_override;                 // a test's own file, or null for the default
guint save_timer;                        // the pending write; 0 when nothing waits
bool dirty;                              // values changed since the last write
int writes;                              // files written
int owned = QVSET_ENGINE | QVSET_WINDOW; // whose settings this process writes
// The keys this process changed (set or removed) and has not yet written.
std::set<std::pair<std::string, std::string>> pending;
// The damaged values already said in the log, as "group/key".
std::set<std::string> reported;

// Whether `text` alone reads as a key file.
bool reads_alone(const std::string &text)
{
    GKeyFile *probe = g_key_file_new();
    const bool ok = g_key_file_load_from_data(probe, text.c_str(), text.size(), G_KEY_FILE_NONE,
                                              nullptr) != FALSE;
    g_key_file_free(probe);
    return ok;
}

// Reads the key file at `path` into kf line by line, so that a line the
// format does not take costs that line alone: it is left out and its number
// added to *ignored (the key lines under a group header that does not read
// are left out with it, since their group is not known). False, with the
// reason, when the file cannot be read at all; a missing file reads empty.
bool load_lines(GKeyFile *kf, const char *path, std::vector<int> *ignored, GError **err)
{
    gchar *raw = nullptr;
    gsize size = 0;
    GError *e = nullptr;
    if (!g_file_get_contents(path, &raw, &size, &e)) {
        const bool missing = g_error_matches(e, G_FILE_ERROR, G_FILE_ERROR_NOENT);
        if (missing)
            g_error_free(e);
        else
            g_propagate_error(err, e);
        return missing;
    }
    const std::string text(raw, size);
    g_free(raw);
    std::string kept;
    bool in_group = false; // under a header that reads
    int lineno = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        lineno++;
        const size_t first = line.find_first_not_of(" \t");
        bool ok = true;
        if (first == std::string::npos || line[first] == '#') {
            ok = true;
        } else if (line[first] == '[') {
            in_group = reads_alone(line);
            ok = in_group;
        } else {
            ok = in_group && reads_alone("[g]\n" + line);
        }
        if (!ok)
            ignored->push_back(lineno);
        kept += ok ? line : std::string(); // an empty line in its place
        kept += '\n';
    }
    if (g_key_file_load_from_data(kf, kept.c_str(), kept.size(), G_KEY_FILE_KEEP_COMMENTS,
                                  nullptr) == FALSE) {
        // Each line read alone, but not together: nothing of it is taken.
        ignored->assign(1, 0);
        (void)g_key_file_load_from_data(kf, "", 0, G_KEY_FILE_NONE, nullptr);
    }
    return true;
}

// Says which lines of the file were left out, in one message: the first
// ten of their numbers, then how many more.
void report_ignored(const std::vector<int> &ignored)
{
    if (ignored.empty())
        return;
    if (ignored.size() == 1 && ignored[0] == 0) {
        dbg(QV_LVL_WARN, _("Couldn't read settings from %s; using defaults.\n"), settings_path);
        return;
    }
    std::string list;
    for (size_t i = 0; i < ignored.size() && i < 10; i++)
        list += (i > 0 ? ", " : "") + std::to_string(ignored[i]);
    if (ignored.size() > 10)
        list += qv_text_printf(_(" and %zu more"), ignored.size() - 10);
    dbg(QV_LVL_WARN,
        qv_ngettext("Settings in %s: line %s ignored: it is not a [group], a key=value in a "
                    "group or a comment.\n",
                    "Settings in %s: lines %s ignored: they are not a [group], a key=value in a "
                    "group or a comment.\n",
                    ignored.size()),
        settings_path, list.c_str());
}

// Settles the file's path and loads it; a missing or unreadable file gives
// empty settings (every getter then returns its default), and a line it
// cannot read is left out, with every other line kept.
GKeyFile *settings_load()
{
    if (settings_keys != nullptr)
        return settings_keys;
    settings_keys = g_key_file_new();
    if (settings_override != nullptr)
        settings_path = g_strdup(settings_override);
    else
        settings_path =
            g_build_filename(g_get_user_config_dir(), "quorvane", "settings.ini", nullptr);
    GError *err = nullptr;
    std::vector<int> ignored;
    if (!load_lines(settings_keys, settings_path, &ignored, &err)) {
        dbg(QV_LVL_WARN, _("Couldn't read settings from %s (%s); using defaults.\n"), settings_path,
            err->message);
        g_error_free(err);
    }
    report_ignored(ignored);
    return settings_keys;
}

// The file as it is now, for a write: read as the load reads it (a line it
// cannot read, said when it was loaded, is left out and every other kept);
// null, with the reason, when it cannot be read, so that nothing of another
// process's is written over.
GKeyFile *file_now(GError **err)
{
    GKeyFile *kf = g_key_file_new();
    std::vector<int> ignored;
    if (!load_lines(kf, settings_path, &ignored, err)) {
        g_key_file_free(kf);
        return nullptr;
    }
    return kf;
}

void save_retry()
{
    (void)qvsettings_flush();
}

// A write failed: what it would have written stays pending (the next
// change, the timer and the program's end try again). True when the fault
// is news to say.
bool save_failed(int err)
{
    dirty = true;
    return qvsaves_failed(QVSAVES_SETTINGS, err, save_retry);
}

// Writes the keys this process changed into the file as it is now: a
// temporary file in the same folder, flushed and renamed over the old one,
// so the old file stays whole on failure. The folder is locked meanwhile,
// so that an engine and a window writing at once each keep the other's keys.
qv_rc settings_save()
{
    char *dir = g_path_get_dirname(settings_path);
    qv_rc rc = QV_RC_OK;
    GError *err = nullptr;
    writes++;
    if (g_mkdir_with_parents(dir, 0700) != 0) {
        int e = errno;
        if (save_failed(e))
            dbg(QV_LVL_WARN, _("Couldn't save settings to %s (%s).\n"), settings_path, strerror(e));
        g_free(dir);
        return QV_RC_RC_FILE;
    }
    const int lock = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock >= 0)
        (void)flock(lock, LOCK_EX);
    GKeyFile *disk = file_now(&err);
    if (disk != nullptr) {
        for (const auto &[group, key] : pending) {
            gchar *raw = g_key_file_get_value(settings_keys, group.c_str(), key.c_str(), nullptr);
            if (raw != nullptr)
                g_key_file_set_value(disk, group.c_str(), key.c_str(), raw);
            else
                (void)g_key_file_remove_key(disk, group.c_str(), key.c_str(), nullptr);
            g_free(raw);
        }
        gsize len = 0;
        char *text = g_key_file_to_data(disk, &len, nullptr);
        if (!g_file_set_contents_full(
                settings_path, text, static_cast<gssize>(len),
                static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                                   G_FILE_SET_CONTENTS_DURABLE),
                0600, &err))
            rc = QV_RC_RC_FILE;
        g_free(text);
        g_key_file_free(disk);
    } else {
        rc = QV_RC_RC_FILE;
    }
    if (lock >= 0)
        close(lock); // and the lock with it
    if (rc != QV_RC_OK) {
        // Kept for this run, and written with the next change or the next try.
        if (save_failed(qvsaves_errno_of(err)))
            dbg(QV_LVL_WARN, _("Couldn't save settings to %s (%s).\n"), settings_path,
                err != nullptr ? err->message : "");
        if (err != nullptr)
            g_error_free(err);
    } else {
        pending.clear();
        if (qvsaves_ok(QVSAVES_SETTINGS))
            dbg(QV_LVL_INFO, _("The settings are saved in %s again.\n"), settings_path);
    }
    g_free(dir);
    return rc;
}

gboolean save_timer_fired(gpointer /*data*/)
{
    save_timer = 0;
    qvsettings_flush();
    return G_SOURCE_REMOVE;
}

// A value was stored: announced now, written with the others of its burst
// when this process owns it.
qv_rc changed(const char *group, const char *key)
{
    reported.erase(std::string(group) + "/" + key);
    if ((owned & qvsettings_owner_of(group, key)) != 0) {
        pending.emplace(group, key);
        dirty = true;
        if (save_timer == 0)
            save_timer = g_timeout_add(QVSETTINGS_SAVE_DELAY_MS, save_timer_fired, nullptr);
    }
    qv_event_t ev{QV_EV_SETTING};
    ev.group = group;
    ev.key = key;
    qv_emit(ev);
    return QV_RC_OK;
}

// Says once that a value in the file is not valid and its default is used.
void report_damaged(const char *group, const char *key, const char *why, const char *fallback)
{
    if (!reported.insert(std::string(group) + "/" + key).second)
        return;
    char *raw = g_key_file_get_value(settings_load(), group, key, nullptr);
    dbg(QV_LVL_WARN, _("Setting %s in [%s] of %s is not valid (\"%s\": %s); using %s.\n"), key,
        group, settings_path, raw != nullptr ? qv_text_valid(raw).c_str() : "", why, fallback);
    g_free(raw);
}

// Whether the key is there at all.
bool present(const char *group, const char *key)
{
    return g_key_file_has_key(settings_load(), group, key, nullptr) != FALSE;
}

// Whether `value` is one of the values of a choice row.
bool is_choice(const qvsettings_def *d, const char *value)
{
    const std::string choices = d->choices != nullptr ? d->choices : "";
    size_t start = 0;
    while (start <= choices.size()) {
        size_t end = choices.find(';', start);
        if (end == std::string::npos)
            end = choices.size();
        const std::string item = choices.substr(start, end - start);
        if (item.substr(0, item.find('|')) == value)
            return true;
        start = end + 1;
    }
    return false;
}

// The rule of row d's reader, for the value kf holds (which is there):
// true, or false with why. The getters and the check of a new value both
// read by it, so that nothing is taken that the reader would refuse.
bool value_ok(GKeyFile *kf, const qvsettings_def *d, std::string *why)
{
    GError *err = nullptr;
    switch (d->kind) {
    case QVSET_INT: {
        const gint v = g_key_file_get_integer(kf, d->group, d->key, &err);
        if (err != nullptr) {
            g_error_free(err);
            *why = _("not a whole number");
            return false;
        }
        if (v < d->min || v > d->max) {
            *why = qv_text_printf(_("not from %d to %d"), d->min, d->max);
            return false;
        }
        return true;
    }
    case QVSET_BOOL:
        (void)g_key_file_get_boolean(kf, d->group, d->key, &err);
        if (err != nullptr) {
            g_error_free(err);
            *why = _("neither true nor false");
            return false;
        }
        return true;
    case QVSET_CHOICE:
    case QVSET_TIME:
    case QVSET_STRING: break;
    }
    gchar *v = g_key_file_get_string(kf, d->group, d->key, nullptr);
    if (v == nullptr) {
        *why = _("not valid text");
        return false;
    }
    const char *bad = nullptr;
    if (d->kind == QVSET_CHOICE && !is_choice(d, v))
        bad = _("not one of the choices");
    else if (d->kind == QVSET_TIME && qvsettings_parse_time(v) < 0)
        bad = _("not a time of day as HH:MM");
    g_free(v);
    if (bad != nullptr)
        *why = bad;
    return bad == nullptr;
}

// The row, which the typed getters need; a program error when it is missing.
const qvsettings_def *row_of(const char *group, const char *key)
{
    const qvsettings_def *d = qvsettings_find(group, key);
    if (d == nullptr)
        dbg(QV_LVL_ERROR, _("qvsettings: no setting %s in [%s]\n"), key, group);
    return d;
}

} // namespace

const qvsettings_def *qvsettings_find(const char *group, const char *key)
{
    int n = 0;
    const qvsettings_def *t = qvsettings_table(&n);
    for (int i = 0; i < n; i++)
        if (strcmp(t[i].group, group) == 0 && strcmp(t[i].key, key) == 0)
            return &t[i];
    return nullptr;
}

int qvsettings_int(const char *group, const char *key)
{
    const qvsettings_def *d = row_of(group, key);
    if (d == nullptr)
        return 0;
    const int fallback = static_cast<int>(g_ascii_strtoll(d->fallback, nullptr, 10));
    if (!present(group, key))
        return fallback;
    std::string why;
    if (!value_ok(settings_load(), d, &why)) {
        report_damaged(group, key, why.c_str(), d->fallback);
        return fallback;
    }
    return g_key_file_get_integer(settings_load(), group, key, nullptr);
}

int qvsettings_bool(const char *group, const char *key)
{
    const qvsettings_def *d = row_of(group, key);
    if (d == nullptr)
        return 0;
    return qvsettings_get_bool(group, key, strcmp(d->fallback, "true") == 0 ? 1 : 0);
}

void qvsettings_damaged(const char *group, const char *key, const char *why)
{
    const qvsettings_def *d = row_of(group, key);
    if (d != nullptr)
        report_damaged(group, key, why, d->fallback);
}

std::string qvsettings_text(const char *group, const char *key)
{
    const qvsettings_def *d = row_of(group, key);
    if (d == nullptr)
        return std::string();
    char *v = qvsettings_get_string(group, key);
    if (v == nullptr)
        return d->fallback;
    std::string out = v;
    g_free(v);
    std::string why;
    if (!value_ok(settings_load(), d, &why)) {
        report_damaged(group, key, why.c_str(), d->fallback);
        return d->fallback;
    }
    return out;
}

qvsettings_owner qvsettings_owner_of(const char *group, const char *key)
{
    const qvsettings_def *d = qvsettings_find(group, key);
    if (d != nullptr)
        return d->owner;
    // The computers a window shows are that window's, whatever their labels.
    return strcmp(group, QVSETTINGS_COMPUTERS) == 0 ? QVSET_WINDOW : QVSET_ENGINE;
}

std::vector<std::string> qvsettings_keys(const char *group)
{
    std::vector<std::string> out;
    gchar **keys = g_key_file_get_keys(settings_load(), group, nullptr, nullptr);
    for (gchar **k = keys; k != nullptr && *k != nullptr; k++)
        out.emplace_back(*k);
    g_strfreev(keys);
    return out;
}

bool qvsettings_check(const char *group, const char *key, const char *value, std::string *why)
{
    const qvsettings_def *d = qvsettings_find(group, key);
    if (d == nullptr) {
        *why = _("no such setting");
        return false;
    }
    if (value == nullptr || !g_utf8_validate(value, -1, nullptr)) {
        *why = _("not valid text");
        return false;
    }
    if (g_utf8_strlen(value, -1) > QVSETTINGS_VALUE_MAX) {
        *why =
            qv_text_printf(_("longer than %d characters"), static_cast<int>(QVSETTINGS_VALUE_MAX));
        return false;
    }
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p != 0; p++)
        if (*p < 0x20 || *p == 0x7f) {
            *why = _("not valid text");
            return false;
        }
    // Read back as the file would hold it, by the reader's own rule.
    GKeyFile *kf = g_key_file_new();
    g_key_file_set_string(kf, group, key, value);
    const bool ok = value_ok(kf, d, why);
    g_key_file_free(kf);
    return ok;
}

int qvsettings_parse_time(const char *text)
{
    if (text == nullptr)
        return -1;
    int h = -1;
    int m = -1;
    char rest = 0;
    if (sscanf(text, "%d:%d%c", &h, &m, &rest) != 2 || h < 0 || h > 23 || m < 0 || m > 59)
        return -1;
    return h * 60 + m;
}

int qvsettings_get_bool(const char *group, const char *key, int fallback)
{
    GError *err = nullptr;
    gboolean v = g_key_file_get_boolean(settings_load(), group, key, &err);
    if (err != nullptr) {
        if (err->code == G_KEY_FILE_ERROR_INVALID_VALUE)
            report_damaged(group, key, _("neither true nor false"), fallback ? "true" : "false");
        g_error_free(err);
        return fallback;
    }
    return v ? 1 : 0;
}

int qvsettings_get_int(const char *group, const char *key, int fallback)
{
    GError *err = nullptr;
    gint v = g_key_file_get_integer(settings_load(), group, key, &err);
    if (err != nullptr) {
        if (err->code == G_KEY_FILE_ERROR_INVALID_VALUE)
            report_damaged(group, key, _("not a whole number"), std::to_string(fallback).c_str());
        g_error_free(err);
        return fallback;
    }
    return v;
}

char *qvsettings_get_string(const char *group, const char *key)
{
    return g_key_file_get_string(settings_load(), group, key, nullptr);
}

qv_rc qvsettings_set_bool(const char *group, const char *key, int value)
{
    g_key_file_set_boolean(settings_load(), group, key, value != 0);
    return changed(group, key);
}

qv_rc qvsettings_set_int(const char *group, const char *key, int value)
{
    g_key_file_set_integer(settings_load(), group, key, value);
    return changed(group, key);
}

qv_rc qvsettings_set_string(const char *group, const char *key, const char *value)
{
    g_key_file_set_string(settings_load(), group, key, value != nullptr ? value : "");
    return changed(group, key);
}

qv_rc qvsettings_flush()
{
    if (save_timer != 0) {
        g_source_remove(save_timer);
        save_timer = 0;
    }
    if (!dirty || settings_keys == nullptr)
        return QV_RC_OK;
    dirty = false;
    return settings_save();
}

qv_rc qvsettings_remove(const char *group, const char *key)
{
    if (!g_key_file_remove_key(settings_load(), group, key, nullptr))
        return QV_RC_OK; // nothing kept: nothing to write
    return changed(group, key);
}

void qvsettings_keep_owned(int owners)
{
    owned = owners;
    // What waits to be written that is no longer this process's stays unwritten.
    for (auto it = pending.begin(); it != pending.end();)
        if ((owned & qvsettings_owner_of(it->first.c_str(), it->second.c_str())) == 0)
            it = pending.erase(it);
        else
            ++it;
    dirty = dirty && !pending.empty();
}

int qvsettings_writes()
{
    return writes;
}

void qvsettings_use_file(const char *path)
{
    qvsettings_flush();
    if (settings_keys != nullptr)
        g_key_file_free(settings_keys);
    settings_keys = nullptr;
    g_free(settings_path);
    settings_path = nullptr;
    g_free(settings_override);
    settings_override = g_strdup(path);
    reported.clear();
    pending.clear();
    dirty = false;
    (void)qvsaves_ok(QVSAVES_SETTINGS); // what failed to be written is forgotten with it
    owned = QVSET_ENGINE | QVSET_WINDOW;
}
