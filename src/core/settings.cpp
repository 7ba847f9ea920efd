// Settings the run-control file does not hold (sort order, log times shown,
// notifications on, the restart and stop rules): a key file under
// $XDG_CONFIG_HOME/quorvane/, read once on first use. A change is kept at
// once and written a moment later, atomically, together with any that follow
// it: clicking a column title twice, or moving a number up and down in the
// Preferences, costs one write, outside the handler of the click.
#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "core/core.h"

namespace
{

GKeyFile *settings_keys; // null until first use
char *settings_path;     // the file in use; null until settled
char *settings_override; // a test's own file, or null for the default
guint save_timer;        // the pending write; 0 when nothing waits
bool dirty;              // values changed since the last write
int writes;              // files written
bool memory_only;        // changes are kept but never written (a view: its engine writes)
// The damaged values already said in the log, as "group/key".
std::set<std::string> reported;

// Settles the file's path and loads it; a missing or unreadable file gives
// empty settings (every getter then returns its default).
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
    if (!g_key_file_load_from_file(settings_keys, settings_path, G_KEY_FILE_KEEP_COMMENTS, &err)) {
        if (!g_error_matches(err, G_FILE_ERROR, G_FILE_ERROR_NOENT))
            dbg(QV_LVL_WARN, _("Couldn't read settings from %s (%s); using defaults.\n"),
                settings_path, err->message);
        g_error_free(err);
    }
    return settings_keys;
}

// Writes every setting to the file: a temporary file in the same folder,
// flushed and renamed over the old one, so the old file stays whole on failure.
qv_rc settings_save()
{
    gsize len = 0;
    char *text = g_key_file_to_data(settings_keys, &len, nullptr);
    char *dir = g_path_get_dirname(settings_path);
    qv_rc rc = QV_RC_OK;
    GError *err = nullptr;
    writes++;
    if (g_mkdir_with_parents(dir, 0700) != 0) {
        int e = errno;
        dbg(QV_LVL_WARN, _("Couldn't save settings to %s (%s).\n"), settings_path, strerror(e));
        rc = QV_RC_RC_FILE;
    } else if (!g_file_set_contents_full(
                   settings_path, text, static_cast<gssize>(len),
                   static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                                      G_FILE_SET_CONTENTS_DURABLE),
                   0600, &err)) {
        dbg(QV_LVL_WARN, _("Couldn't save settings to %s (%s).\n"), settings_path, err->message);
        g_error_free(err);
        rc = QV_RC_RC_FILE;
    }
    g_free(dir);
    g_free(text);
    return rc;
}

gboolean save_timer_fired(gpointer /*data*/)
{
    save_timer = 0;
    qvsettings_flush();
    return G_SOURCE_REMOVE;
}

// A value was stored: announced now, written with the others of its burst.
qv_rc changed(const char *group, const char *key)
{
    dirty = !memory_only;
    reported.erase(std::string(group) + "/" + key);
    if (save_timer == 0 && !memory_only)
        save_timer = g_timeout_add(QVSETTINGS_SAVE_DELAY_MS, save_timer_fired, nullptr);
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
    GError *err = nullptr;
    const gint v = g_key_file_get_integer(settings_load(), group, key, &err);
    if (err != nullptr) {
        g_error_free(err);
        report_damaged(group, key, _("not a whole number"), d->fallback);
        return fallback;
    }
    if (v < d->min || v > d->max) {
        char why[64];
        (void)snprintf(why, sizeof why, _("not from %d to %d"), d->min, d->max);
        report_damaged(group, key, why, d->fallback);
        return fallback;
    }
    return v;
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
    if (d->kind == QVSET_CHOICE && !is_choice(d, out.c_str())) {
        report_damaged(group, key, _("not one of the choices"), d->fallback);
        return d->fallback;
    }
    return out;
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

void qvsettings_keep_in_memory()
{
    memory_only = true;
    dirty = false;
    if (save_timer != 0)
        g_source_remove(save_timer);
    save_timer = 0;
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
    memory_only = false;
}
