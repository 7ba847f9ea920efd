// A view tells its engine how long its display has had no input, for the
// engine's "suspend while in use": the engine opens no display of its own.
// Every two seconds while the engine keeps that setting on; an engine of an
// earlier release, which has no such method, just does not hear it.
#include <gio/gio.h>

#include "desktop/desktop.h"
#include "desktop/view_internal.h"

using namespace qvview_internal;

namespace
{

constexpr int REPORT_PERIOD_S = 2;

gboolean report_tick(gpointer /*data*/)
{
    const mirror &engine = here();
    if (closing || engine.bus() == nullptr || engine.owner().empty() || !qvpolicy_wants_idle())
        return G_SOURCE_CONTINUE;
    const gint64 idle = qvwatch_x_idle();
    if (idle < 0)
        return G_SOURCE_CONTINUE;
    g_dbus_connection_call(engine.bus(), engine.owner().c_str(), QVCTL_OBJECT_PATH,
                           QVLINK_INTERFACE, "ReportIdle",
                           g_variant_new("(t)", static_cast<guint64>(idle)), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    return G_SOURCE_CONTINUE;
}

} // namespace

void qvview_report_idle()
{
    static guint source = 0;
    if (source == 0)
        source = g_timeout_add_seconds(REPORT_PERIOD_S, report_tick, nullptr);
}
