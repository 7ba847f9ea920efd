// Starting a computer's engine through the route: the user unit when it is
// installed there, else the engine on its own; and its start at boot.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/desktop.h"
#include "desktop/fleet_internal.h"

using namespace fleet_internal;

namespace
{

// A remote command's end: ok when it exited 0, else its last words.
bool ran_ok(int status, const std::string &output, std::string *why)
{
    if (status == 0)
        return true;
    std::string text = output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    const size_t nl = text.rfind('\n');
    if (nl != std::string::npos)
        text = text.substr(nl + 1);
    *why = text.empty() ? qv_text_printf(_("it ended with status %d"), status) : text;
    return false;
}

using done_fn = std::function<void(bool ok, std::string why)>;

// Runs remote commands one after the other on a computer while each
// succeeds; then `done`, and the computer is tried again.
void run_steps(int computer, std::vector<std::vector<std::string>> steps, done_fn done)
{
    computer_conn *c = conn_of(computer);
    if (c == nullptr) {
        done(false, _("no such computer"));
        return;
    }
    if (steps.empty()) {
        done(true, "");
        // An engine that starts on a bus this window reaches is attached as
        // it takes the name; else the route is made anew.
        if (c->conn == nullptr)
            qvfleet_retry_now(computer);
        return;
    }
    std::vector<std::string> first = steps.front();
    steps.erase(steps.begin());
    const std::string dest = c->def.dest;
    qvrsh_run(dest, first,
              [computer, dest, steps = std::move(steps),
               done = std::move(done)](int status, const std::string &output) mutable {
                  std::string why;
                  const computer_conn *now = conn_of(computer);
                  if (now == nullptr || now->def.dest != dest) {
                      done(false, _("no such computer"));
                  } else if (!ran_ok(status, output, &why)) {
                      dbg(QV_LVL_ERROR, "%s: %s\n", now->def.key.c_str(), why.c_str());
                      done(false, why);
                  } else {
                      run_steps(computer, std::move(steps), std::move(done));
                  }
              });
}

} // namespace

void qvfleet_start_engine(int computer, std::function<void(bool ok, std::string why)> done)
{
    computer_conn *c = conn_of(computer);
    if (c == nullptr) {
        done(false, _("no such computer"));
        return;
    }
    const std::string dest = c->def.dest;
    // The user unit when it is installed there; else the engine on its own,
    // in a session of its own, its output nowhere (the route returns once
    // the command has).
    qvrsh_run(dest, {"systemctl", "--user", "cat", "quorvane"},
              [computer, done = std::move(done)](int status, const std::string & /*out*/) mutable {
                  if (status == 0)
                      run_steps(computer, {{"systemctl", "--user", "start", "quorvane"}},
                                std::move(done));
                  else
                      run_steps(
                          computer,
                          {{"sh", "-c", "setsid quorvane --headless </dev/null >/dev/null 2>&1 &"}},
                          std::move(done));
              });
}

void qvfleet_enable_at_boot(int computer, std::function<void(bool ok, std::string why)> done)
{
    run_steps(computer,
              {{"systemctl", "--user", "enable", "quorvane"}, {"loginctl", "enable-linger"}},
              std::move(done));
}
