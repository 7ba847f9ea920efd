// The answer of --status: the rows of the instance's Status, printed as a
// table or, with --json, as JSON.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/cli_internal.h"
#include "desktop/desktop.h"

using namespace cli_internal;

namespace
{

// Characters on screen of a UTF-8 text (valid: the bus carries nothing else).
size_t text_width(const std::string &s)
{
    return static_cast<size_t>(g_utf8_strlen(s.c_str(), -1));
}

std::string pad(const std::string &s, size_t width, bool right)
{
    const size_t w = text_width(s);
    const std::string fill(w < width ? width - w : 0, ' ');
    return right ? fill + s : s + fill;
}

// A JSON string, with every character that needs it escaped.
std::string json_string(const char *text)
{
    std::string out;
    qv_machine_json_string(out, text);
    return out;
}

// The record's facts as the keys that follow a row's own: its process id and
// when it started (ISO 8601 with the offset; both null while none runs),
// the automatic restarts, how its last process ended, and for a local client
// the CPU percent and resident KiB of its processes.
std::string facts_json(const record_facts &f)
{
    if (!f.known)
        return ", \"pid\": null, \"started\": null, \"restarts\": null, \"exit_cause\": null, "
               "\"cpu_pct\": null, \"mem_kb\": null";
    std::string out = ", \"pid\": ";
    out += f.pid > 0 ? std::to_string(f.pid) : "null";
    out += ", \"started\": ";
    out += f.pid > 0 && f.started != 0 ? json_string(qv_machine_time(f.started).c_str()) : "null";
    out += ", \"restarts\": " + std::to_string(f.restarts) + ", \"exit_cause\": ";
    out += f.exit_cause.empty() ? "null" : json_string(f.exit_cause.c_str());
    out += ", \"cpu_pct\": ";
    if (f.cpu_pct < 0 || !qv_machine_number(out, f.cpu_pct, 1))
        out += "null";
    out += ", \"mem_kb\": ";
    out += f.mem_kb >= 0 ? std::to_string(f.mem_kb) : "null";
    return out;
}

// Whether the instance said whose each client is (a window over several
// computers).
bool with_computers(const std::vector<row> &rows)
{
    return std::ranges::any_of(rows, [](const row &r) { return !r.computer.empty(); });
}

// A state's name as the bus carries it (English, as --json prints it), in
// the user's language and fit for a terminal; "" (no state) stays "", never
// gettext's header.
std::string state_text(const std::string &state)
{
    return state.empty() ? state : qv_text_printable(_(state.c_str()));
}

} // namespace

namespace cli_internal
{

std::vector<row> status_rows(GVariant *reply)
{
    std::vector<row> rows;
    GVariantIter *iter = nullptr;
    g_variant_get(reply, "(a(isssids))", &iter);
    gint32 index = 0;
    gint32 units = 0;
    const gchar *host = nullptr;
    const gchar *account = nullptr;
    const gchar *state = nullptr;
    const gchar *note = nullptr;
    gdouble complete = 0;
    while (g_variant_iter_loop(iter, "(i&s&s&sid&s)", &index, &host, &account, &state, &units,
                               &complete, &note))
        rows.push_back({index, host, account, state, units, complete, note, {}, {}});
    g_variant_iter_free(iter);
    return rows;
}

void print_status_json(const std::vector<row> &rows)
{
    const bool computers = with_computers(rows);
    std::string out = "[";
    for (size_t i = 0; i < rows.size(); i++) {
        const row &r = rows[i];
        std::string numbers = "\"units\": " + std::to_string(r.units) + ", \"complete\": ";
        if (!qv_machine_number(numbers, r.complete, 2))
            numbers += "null"; // JSON has no infinity and no NaN
        out += i == 0 ? "\n  " : ",\n  ";
        out += "{\"index\": " + std::to_string(r.index) +
               ", \"host\": " + json_string(r.host.c_str()) +
               ", \"account\": " + json_string(r.account.c_str()) +
               ", \"state\": " + json_string(r.state.c_str()) + ", " + numbers +
               ", \"note\": " + json_string(r.note.c_str()) + facts_json(r.facts);
        if (computers)
            out += ", \"computer\": " + json_string(r.computer.c_str());
        out += "}";
    }
    out += rows.empty() ? "]\n" : "\n]\n";
    (void)fputs(out.c_str(), stdout);
}

// The table, with a COMPUTER column after the index when the instance said
// whose each client is.
void print_status_text(const std::vector<row> &rows)
{
    const bool computers = with_computers(rows);
    std::vector<std::vector<std::string>> cells = {
        {"#", _("HOST"), _("ACCOUNT"), _("STATE"), _("UNITS"), _("COMPLETE"), _("NOTE")}};
    std::vector<bool> right = {true, false, false, false, true, true, false};
    for (const row &r : rows) {
        char complete[32];
        (void)snprintf(complete, sizeof complete, "%.2f%%", r.complete);
        cells.push_back({std::to_string(r.index), qv_text_printable(r.host.c_str()),
                         qv_text_printable(r.account.c_str()), state_text(r.state),
                         std::to_string(r.units), complete, qv_text_printable(r.note.c_str())});
    }
    if (computers) {
        cells[0].insert(cells[0].begin() + 1, _("COMPUTER"));
        for (size_t i = 0; i < rows.size(); i++)
            cells[i + 1].insert(cells[i + 1].begin() + 1,
                                qv_text_printable(rows[i].computer.c_str()));
        right.insert(right.begin() + 1, false);
    }
    const size_t n = right.size();
    std::vector<size_t> width(n, 0);
    for (const auto &line : cells)
        for (size_t c = 0; c < n; c++)
            width[c] = std::max(width[c], text_width(line[c]));
    for (const auto &line : cells) {
        std::string out;
        for (size_t c = 0; c + 1 < n; c++)
            out += pad(line[c], width[c], right[c]) + "  ";
        out += line[n - 1];
        while (!out.empty() && out.back() == ' ')
            out.pop_back();
        puts(out.c_str());
    }
}

} // namespace cli_internal
