// Settings the run-control file does not hold (sort order, log times shown,
// notifications on): a key file under $XDG_CONFIG_HOME/quorvane/, read once
// on first use and rewritten atomically whenever a value changes.
#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>

#include "core/core.h"

namespace
{

GKeyFile *settings_keys; // null until first use
char *settings_path;     // the file in use; null until settled
char *settings_override; // a test's own file, or null for the default

// Settles the file's path and loads it; a missing or unreadable file gives
// empty settings (every getter then returns its fallback).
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
            dbg(QV_LVL_WARN, "Couldn't read settings from %s (%s); using defaults.\n",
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
    if (g_mkdir_with_parents(dir, 0700) != 0) {
        int e = errno;
        dbg(QV_LVL_WARN, "Couldn't save settings to %s (%s).\n", settings_path, strerror(e));
        rc = QV_RC_RC_FILE;
    } else if (!g_file_set_contents_full(
                   settings_path, text, static_cast<gssize>(len),
                   static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                                      G_FILE_SET_CONTENTS_DURABLE),
                   0600, &err)) {
        dbg(QV_LVL_WARN, "Couldn't save settings to %s (%s).\n", settings_path, err->message);
        g_error_free(err);
        rc = QV_RC_RC_FILE;
    }
    g_free(dir);
    g_free(text);
    return rc;
}

} // namespace

int qvsettings_get_bool(const char *group, const char *key, int fallback)
{
    GError *err = nullptr;
    gboolean v = g_key_file_get_boolean(settings_load(), group, key, &err);
    if (err != nullptr) {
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
    return settings_save();
}

qv_rc qvsettings_set_int(const char *group, const char *key, int value)
{
    g_key_file_set_integer(settings_load(), group, key, value);
    return settings_save();
}

qv_rc qvsettings_set_string(const char *group, const char *key, const char *value)
{
    g_key_file_set_string(settings_load(), group, key, value != nullptr ? value : "");
    return settings_save();
}

qv_rc qvsettings_remove(const char *group, const char *key)
{
    if (!g_key_file_remove_key(settings_load(), group, key, nullptr))
        return QV_RC_OK; // nothing kept: nothing to write
    return settings_save();
}

void qvsettings_use_file(const char *path)
{
    if (settings_keys != nullptr)
        g_key_file_free(settings_keys);
    settings_keys = nullptr;
    g_free(settings_path);
    settings_path = nullptr;
    g_free(settings_override);
    settings_override = g_strdup(path);
}
