// The note on the program itself: what it has not saved (the run-control
// file, the settings, the log file), for `--status` (in English for
// programs, as the clients' notes, and in the user's language for people)
// and for the windows attached to an engine, which ask for the engine's now
// and then and show it beside their own.
#include <clocale>
#include <string>

#include <gio/gio.h>

#include "desktop/desktop.h"
#include "desktop/view_internal.h"

namespace
{

constexpr guint follow_seconds = 5; // how often a view asks its engine
guint follow_timer = 0;

// The note in English, whatever the user's language (see english_note).
std::string english_program_note()
{
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    if (c_locale == nullptr)
        return qvsaves_note();
    const locale_t was = uselocale(c_locale);
    std::string note = qvsaves_note();
    (void)uselocale(was);
    return note;
}

void program_reply(GObject *source, GAsyncResult *res, gpointer /*data*/)
{
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
    if (reply == nullptr)
        return; // an engine of an earlier release says nothing of itself
    const gchar *here = nullptr;
    g_variant_get(reply, "(&s&s)", nullptr, &here);
    qvsaves_set_engine_note(qv_text_valid(here));
    g_variant_unref(reply);
}

// Asks the engine for its note; without one, none is shown.
gboolean follow_tick(gpointer /*data*/)
{
    using namespace qvview_internal;
    const mirror &engine = here();
    if (qvview_connected() == 0 || engine.bus() == nullptr || engine.owner().empty()) {
        qvsaves_set_engine_note("");
        return G_SOURCE_CONTINUE;
    }
    g_dbus_connection_call(engine.bus(), engine.owner().c_str(), QVCTL_OBJECT_PATH, QVCTL_INTERFACE,
                           "Program", nullptr, G_VARIANT_TYPE("(ss)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, program_reply, nullptr);
    return G_SOURCE_CONTINUE;
}

} // namespace

GVariant *qvctl_program_variant()
{
    const std::string english = qv_text_valid(english_program_note().c_str());
    const std::string here = qv_text_valid(qvsaves_note().c_str());
    return g_variant_new("(ss)", english.c_str(), here.c_str());
}

void qvview_follow_program_note()
{
    if (follow_timer != 0 || qvview_active() == 0)
        return;
    (void)follow_tick(nullptr);
    follow_timer = g_timeout_add_seconds(follow_seconds, follow_tick, nullptr);
}
