// What this process is, set once by its start-up: the core's switches that
// differ between the standalone program, the headless engine and a view.
#include "core/core.h"

void qv_mode_set(const qv_mode &mode)
{
    qv_actions_use(mode.actions);
    qv_actions_on_exit(mode.quit);
    // The settings this process writes: the standalone program all of them,
    // the headless engine the engine's, a view its window's own.
    if (mode.role == QV_ROLE_ENGINE)
        qvsettings_keep_owned(QVSET_ENGINE);
    else if (mode.role == QV_ROLE_VIEW)
        qvsettings_keep_owned(QVSET_WINDOW);
    else
        qvsettings_keep_owned(QVSET_ENGINE | QVSET_WINDOW);
    if (mode.role == QV_ROLE_VIEW)
        qv_unlisten(qvfacts_listener, nullptr);
}

void qv_mode_keep_log()
{
    qvlog_attached = 1;
}
