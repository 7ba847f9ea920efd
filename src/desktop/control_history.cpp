// The history on the bus: the control object's History method, the recorded
// units a page at a time, and its Figures method, each client's figures as
// the Statistics window shows them; and the other side of both, for a window
// or a command line that reads another computer's history without its file.
//
// A page is read from the file in one read transaction and is at most
// PAGE_MAX units, asked by the id after which it starts: no answer grows
// with the years, and the engine's main loop is held for one page only.
#include <cstring>
#include <string>
#include <vector>

#include "desktop/desktop.h"

namespace
{

// Packs listings and figures into GVariant tuples for the bus on the engine's side, and unpacks
// such replies into plain structs on the reader's. The two sides meet only in the tuple types of
// desktop.h and in the dictionary's key names, so a field added or moved on one side has to change
// on the other too. Both readers empty their outputs and check the reply's type before they take
// it apart. The asynchronous fetch hands a heap-allocated callback to its completion function,
// which frees it.
constexpr guint32 PAGE_MAX = 1000;

GVariant *bytes(const std::string &s)
{
    // D-Bus strings must be UTF-8, so text that may not be travels as a byte array with its
    // closing zero. The result is a floating reference that the builder it is added to takes over.
    return g_variant_new_bytestring(s.c_str());
}

std::string bytes_of(GVariant *v)
{
    // The pointer belongs to `v`, so the text is copied out before the caller drops its reference.
    // An array without a closing zero reads as empty.
    const gchar *s = g_variant_get_bytestring(v);
    return s != nullptr ? s : "";
}

// The history file this engine keeps.
std::string engine_history_path()
{
    const char *path = qvhist_path();
    return path[0] != '\0' ? std::string(path) : qvhist_default_path();
}

// Each key's type must match the lookup in figures_of: a lookup of another type fails just as a
// missing key does.
GVariant *figures_dict(const qvhist_stats_t &s)
{
    GVariantBuilder d;
    g_variant_builder_init(&d, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&d, "{sv}", "units_24h", g_variant_new_int32(s.units_24h));
    g_variant_builder_add(&d, "{sv}", "units_7d", g_variant_new_int32(s.units_7d));
    g_variant_builder_add(&d, "{sv}", "units_30d", g_variant_new_int32(s.units_30d));
    g_variant_builder_add(&d, "{sv}", "units_per_day", g_variant_new_double(s.units_per_day));
    g_variant_builder_add(&d, "{sv}", "mean_unit", g_variant_new_double(s.mean_unit));
    g_variant_builder_add(&d, "{sv}", "last_finished", g_variant_new_int64(s.last_finished));
    // Unknown totals are told by leaving their keys out; figures_of sets totals_known from their
    // presence.
    if (s.totals_known != 0) {
        g_variant_builder_add(&d, "{sv}", "total_units", g_variant_new_int32(s.total_units));
        g_variant_builder_add(&d, "{sv}", "cpu_hours", g_variant_new_double(s.cpu_hours));
        g_variant_builder_add(&d, "{sv}", "totals_at", g_variant_new_int64(s.totals_at));
    }
    g_variant_builder_add(&d, "{sv}", "per_day",
                          g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, s.per_day, QVHIST_DAYS,
                                                    sizeof(s.per_day[0])));
    return g_variant_builder_end(&d);
}

qvhist_stats_t figures_of(GVariant *dict)
{
    qvhist_stats_t s{};
    // These two start at -1 so that a missing key is not mistaken for a sent 0; the other fields
    // stay zero.
    s.units_per_day = -1;
    s.mean_unit = -1;
    GVariantDict d;
    g_variant_dict_init(&d, dict);
    (void)g_variant_dict_lookup(&d, "units_24h", "i", &s.units_24h);
    (void)g_variant_dict_lookup(&d, "units_7d", "i", &s.units_7d);
    (void)g_variant_dict_lookup(&d, "units_30d", "i", &s.units_30d);
    (void)g_variant_dict_lookup(&d, "units_per_day", "d", &s.units_per_day);
    (void)g_variant_dict_lookup(&d, "mean_unit", "d", &s.mean_unit);
    (void)g_variant_dict_lookup(&d, "last_finished", "x", &s.last_finished);
    // Both keys are needed: total_units without cpu_hours leaves totals_known at 0.
    if (g_variant_dict_lookup(&d, "total_units", "i", &s.total_units) &&
        g_variant_dict_lookup(&d, "cpu_hours", "d", &s.cpu_hours)) {
        s.totals_known = 1;
        (void)g_variant_dict_lookup(&d, "totals_at", "x", &s.totals_at);
    }
    GVariant *days = g_variant_dict_lookup_value(&d, "per_day", G_VARIANT_TYPE("ai"));
    if (days != nullptr) {
        gsize n = 0;
        const auto *v =
            static_cast<const gint32 *>(g_variant_get_fixed_array(days, &n, sizeof(gint32)));
        // Bounded by both lengths: a shorter array leaves the remaining days zero, and the surplus
        // of a longer one is ignored.
        for (gsize k = 0; k < n && k < QVHIST_DAYS; k++)
            s.per_day[k] = v[k];
        g_variant_unref(days);
    }
    g_variant_dict_clear(&d);
    return s;
}

} // namespace

void qvctl_history_call(GDBusMethodInvocation *invocation, GVariant *parameters)
{
    gint64 since = 0;
    const gchar *client = nullptr;
    gint64 after = 0;
    guint32 limit = 0;
    // `&s` borrows the client's text from `parameters`, so only the other values are copies.
    g_variant_get(parameters, "(x&sxu)", &since, &client, &after, &limit);
    qvhist_listing what;
    what.path = engine_history_path();
    what.since = since;
    what.client = client;
    std::vector<qvhist_unit_row> rows;
    std::vector<std::string> hosts;
    bool more = false;
    std::string why;
    // 0 and 5000 both become 1000, while 200 stays 200. The comparison is made unsigned, before
    // the cast, so a huge limit cannot turn into a negative page.
    const int page = static_cast<int>(limit == 0 || limit > PAGE_MAX ? PAGE_MAX : limit);
    const int rc = qvhist_read_units(what, after, page, &rows, &more, &hosts, &why);
    if (rc != 0) {
        // This answers the call and uses up the invocation, so the function must return without a
        // second answer.
        g_dbus_method_invocation_return_dbus_error(
            invocation, rc == 2 ? QVCTL_ERROR_NO_CLIENT : QVCTL_ERROR_NO_HISTORY,
            qv_text_valid(why.c_str()).c_str());
        return;
    }
    GVariantBuilder units;
    // The rows' values follow the order of QVCTL_UNIT_FORMAT, which qvctl_units_read relies on.
    // With the type given here, a page without rows is still a valid empty array.
    g_variant_builder_init(&units, G_VARIANT_TYPE("a" QVCTL_UNIT_TYPE));
    for (const qvhist_unit_row &u : rows)
        g_variant_builder_add(&units, QVCTL_UNIT_FORMAT, u.id, bytes(u.host), bytes(u.command),
                              bytes(u.account), u.started, u.finished, u.has_wall ? TRUE : FALSE,
                              u.wall, bytes(u.source), bytes(u.recorded_on), bytes(u.coords),
                              bytes(u.base_freq), u.has_ended ? TRUE : FALSE, bytes(u.ended));
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("aay"));
    for (const std::string &h : hosts)
        g_variant_builder_add_value(&names, bytes(h));
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@a" QVCTL_UNIT_TYPE "@aayb)", g_variant_builder_end(&units),
                                  g_variant_builder_end(&names), more ? TRUE : FALSE));
}

void qvctl_figures_call(GDBusMethodInvocation *invocation)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(uayaya{sv})"));
    qv_rc worst = QV_RC_OK;
    // qv_client_idx is the last index, not a count: below 0 there are no clients and the loop does
    // not run.
    for (int i = 0; i <= qv_client_idx; i++) {
        const qv_client_t *c = &qv_client_list[i];
        if (c->computer != 0)
            continue; // a copy: its own engine answers for it
        qvhist_stats_t s;
        const qv_rc rc = qvhist_client_stats(i, &s);
        // Keeps the first failure, not the gravest: 71 followed by 73 reports 71. Later clients
        // still get their rows.
        if (rc != QV_RC_OK && worst == QV_RC_OK)
            worst = rc;
        g_variant_builder_add(&b, "(u@ay@ay@a{sv})", c->serial,
                              bytes(c->hostname != nullptr ? c->hostname : ""),
                              bytes(c->seticmd != nullptr ? c->seticmd : ""), figures_dict(s));
    }
    std::string why = qvhist_off_reason();
    if (why.empty() && worst == QV_RC_HISTORY_UNAVAILABLE)
        why = qvhist_unavailable_reason();
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(is@a(uayaya{sv}))", static_cast<int>(worst),
                                  qv_text_valid(why.c_str()).c_str(), g_variant_builder_end(&b)));
}

bool qvctl_figures_read(GVariant *reply, qvctl_figures *out)
{
    *out = qvctl_figures{};
    // g_variant_get demands a matching type, so anything else is turned away first, with `out`
    // already reset.
    if (reply == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE(QVCTL_FIGURES_TYPE)))
        return false;
    gint32 read = 0;
    const gchar *why = nullptr;
    GVariantIter *iter = nullptr;
    g_variant_get(reply, "(i&sa(uayaya{sv}))", &read, &why, &iter);
    out->read = read;
    out->why = why;
    guint32 serial = 0;
    GVariant *host = nullptr;
    GVariant *command = nullptr;
    GVariant *dict = nullptr;
    // Unlike g_variant_iter_loop, this hands over a new reference to each `@` value, hence the
    // three unrefs once the contents are copied.
    while (g_variant_iter_next(iter, "(u@ay@ay@a{sv})", &serial, &host, &command, &dict)) {
        out->clients.push_back({serial, bytes_of(host), bytes_of(command), figures_of(dict)});
        g_variant_unref(host);
        g_variant_unref(command);
        g_variant_unref(dict);
    }
    g_variant_iter_free(iter);
    return true;
}

bool qvctl_units_read(GVariant *reply, std::vector<qvhist_unit_row> *rows,
                      std::vector<std::string> *hosts, bool *more)
{
    // Cleared before the check, so a refused reply leaves no rows of an earlier page behind.
    rows->clear();
    hosts->clear();
    *more = false;
    if (reply == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE(QVCTL_UNITS_TYPE)))
        return false;
    GVariant *units = g_variant_get_child_value(reply, 0);
    GVariant *names = g_variant_get_child_value(reply, 1);
    GVariant *follow = g_variant_get_child_value(reply, 2);
    *more = g_variant_get_boolean(follow) != FALSE;
    const gsize n = g_variant_n_children(units);
    rows->reserve(n);
    for (gsize k = 0; k < n; k++) {
        GVariant *u = g_variant_get_child_value(units, k);
        qvhist_unit_row r;
        GVariant *t[8] = {};
        // GVariant writes a gboolean, which is wider than bool, so the flags pass through locals
        // instead of going straight into the row.
        gboolean has_wall = FALSE;
        gboolean has_ended = FALSE;
        g_variant_get(u, QVCTL_UNIT_FORMAT, &r.id, &t[0], &t[1], &t[2], &r.started, &r.finished,
                      &has_wall, &r.wall, &t[3], &t[4], &t[5], &t[6], &has_ended, &t[7]);
        // Same order as the texts in the tuple, where other values stand between them: t[3] comes
        // after `wall` and is the source, t[7] comes after has_ended and is `ended`.
        std::string *into[8] = {&r.host,        &r.command, &r.account,   &r.source,
                                &r.recorded_on, &r.coords,  &r.base_freq, &r.ended};
        for (int f = 0; f < 8; f++) {
            *into[f] = bytes_of(t[f]);
            g_variant_unref(t[f]);
        }
        r.has_wall = has_wall != FALSE;
        r.has_ended = has_ended != FALSE;
        rows->push_back(std::move(r));
        g_variant_unref(u);
    }
    for (gsize k = 0; k < g_variant_n_children(names); k++) {
        GVariant *h = g_variant_get_child_value(names, k);
        hosts->push_back(bytes_of(h));
        g_variant_unref(h);
    }
    g_variant_unref(follow);
    g_variant_unref(names);
    g_variant_unref(units);
    return true;
}

namespace
{

// Carries the callback through GIO's untyped user data until the call ends.
struct figures_wait {
    std::function<void(bool, const std::string &, const qvctl_figures &)> done;
};

void figures_answered(GObject *source, GAsyncResult *res, gpointer data)
{
    auto *w = static_cast<figures_wait *>(data);
    GError *error = nullptr;
    // Gives either a reply to unref or an error to free; both are released below, after `done` has
    // used them.
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
    qvctl_figures f;
    if (reply != nullptr && qvctl_figures_read(reply, &f)) {
        w->done(true, "", f);
    } else if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        // asked no more: nobody to tell
    } else {
        // Takes off the D-Bus error name that GIO puts before the message, leaving the engine's
        // own words.
        if (error != nullptr)
            g_dbus_error_strip_remote_error(error);
        w->done(false, error != nullptr ? error->message : "", f);
    }
    if (reply != nullptr)
        g_variant_unref(reply);
    if (error != nullptr)
        g_error_free(error);
    // Reached on every branch, the cancelled one included, where `done` is dropped uncalled.
    delete w;
}

} // namespace

void qvctl_figures_fetch(GDBusConnection *bus, GCancellable *cancel, int timeout_ms,
                         std::function<void(bool, const std::string &, const qvctl_figures &)> done)
{
    // Without auto-start the call fails when nobody owns the name, rather than launching an
    // engine. GIO checks the reply against the given type and runs figures_answered even after a
    // cancel, which is what frees the figures_wait.
    g_dbus_connection_call(bus, QVCTL_APP_ID, QVCTL_OBJECT_PATH, QVCTL_INTERFACE, "Figures",
                           nullptr, G_VARIANT_TYPE(QVCTL_FIGURES_TYPE),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, cancel, figures_answered,
                           new figures_wait{std::move(done)});
}
