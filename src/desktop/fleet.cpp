// The fleet: one connection per computer the window lists, each engine's
// clients mirrored into the client table beside this computer's.
#include "desktop/fleet.h"

#include <utility>
#include <vector>

#include "desktop/desktop.h"

namespace
{

std::vector<qvfleet_computer_view> computers; // 1..n at [n - 1]
std::vector<std::function<void(int)>> watchers;

} // namespace

int qvfleet_count()
{
    return static_cast<int>(computers.size());
}

qvfleet_computer_view qvfleet_get(int computer)
{
    if (computer < 1 || computer > qvfleet_count()) {
        qvfleet_computer_view here;
        here.label = qvfleet_label(0);
        here.state = qvfleet_state::connected;
        here.lost_since = 0;
        return here;
    }
    return computers[static_cast<size_t>(computer - 1)];
}

std::string qvfleet_label(int computer)
{
    if (computer < 1 || computer > qvfleet_count())
        return _("this computer");
    return computers[static_cast<size_t>(computer - 1)].label;
}

void qvfleet_reload() {}

void qvfleet_retry_now(int /*computer*/) {}

void qvfleet_start_engine(int /*computer*/, std::function<void(bool ok, std::string why)> done)
{
    done(false, _("no such computer"));
}

void qvfleet_enable_at_boot(int /*computer*/, std::function<void(bool ok, std::string why)> done)
{
    done(false, _("no such computer"));
}

void qvfleet_on_change(std::function<void(int computer)> changed)
{
    watchers.push_back(std::move(changed));
}

int qvfleet_connected()
{
    return 0;
}

GDBusConnection *qvfleet_connection(int /*computer*/)
{
    return nullptr;
}

void qvfleet_reach(int *clients, int *computers_reached)
{
    *clients = qv_client_idx + 1;
    *computers_reached = *clients > 0 ? 1 : 0;
}

void qvfleet_start() {}

void qvfleet_close() {}
