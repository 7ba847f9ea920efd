// A client record as the link carries it between the engine and its views:
// the record's fields as the core encodes them (each under its key, the
// moments as their age, so that they mean the same on either side's clock),
// and the current unit as the engine's history sees it.
#include <cstdlib>
#include <cstring>

#include <gio/gio.h>

#include "desktop/desktop.h"
#include "history/history.h"

namespace
{

// The texts the run-control file keeps, whose bytes a view must keep too
// (an Undo or an Edit there gives them back to the engine): one that is not
// UTF-8 goes as (bs) made valid, as every text does, and as its bytes under
// a key of its own beside it, which an earlier view leaves aside.
const struct {
    unsigned bit;
    char *qv_client_t::*member;
    const char *key;
} kept_texts[] = {
    {QV_F_HOSTNAME, &qv_client_t::hostname, "host_bytes"},
    {QV_F_SETICMD, &qv_client_t::seticmd, "cmd_bytes"},
};

} // namespace

// The fields of client idx that `mask` names, as the bus carries them: the
// record as the core encodes it, and the current unit as the history sees it.
GVariant *qvlink_client_values(int idx, unsigned mask)
{
    static_assert(static_cast<unsigned>(QVLINK_F_FACTS) == static_cast<unsigned>(QV_WIRE_FACTS),
                  "the facts travel under the core's bit");
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    qv_client_values_into(&b, idx, mask);
    for (const auto &t : kept_texts) {
        const bool given = (mask & t.bit) != 0 && idx >= 0 && idx <= qv_client_idx;
        const char *text = given ? qv_client_list[idx].*t.member : nullptr;
        if (text != nullptr && !g_utf8_validate(text, -1, nullptr))
            g_variant_builder_add(&b, "{sv}", t.key, g_variant_new_bytestring(text));
    }
    // The current unit as the engine's history sees it: its progress and
    // time left, which the view's Note and details show. It goes with the
    // process facts, which every line of output changes.
    if ((mask & QVLINK_F_FACTS) != 0) {
        double pct = -1;
        double left = -1;
        const int open = qvhist_unit_now(idx, &pct, &left);
        g_variant_builder_add(&b, "{sv}", "unit",
                              g_variant_new("(bdd)", open != 0 ? TRUE : FALSE, pct, left));
        // Its work time so far, beside it: a view of an earlier build
        // reads "unit" alone.
        double elapsed = -1;
        if (qvhist_unit_elapsed(idx, &elapsed) == 0)
            elapsed = -1;
        g_variant_builder_add(&b, "{sv}", "unit_elapsed", g_variant_new_double(elapsed));
    }
    return g_variant_builder_end(&b);
}

unsigned qvlink_apply_values(int idx, GVariant *values)
{
    const unsigned mask = qv_client_apply_values(idx, values);
    // What the link adds to the record (the unit, the texts' bytes), looked
    // for in one pass.
    GVariant *unit = nullptr;
    double elapsed = -1;
    GVariantIter iter;
    g_variant_iter_init(&iter, values);
    while (GVariant *entry = g_variant_iter_next_value(&iter)) {
        GVariant *name = g_variant_get_child_value(entry, 0);
        GVariant *boxed = g_variant_get_child_value(entry, 1);
        GVariant *v = g_variant_get_variant(boxed);
        const gchar *key = g_variant_get_string(name, nullptr);
        if (strcmp(key, "unit") == 0 && g_variant_is_of_type(v, G_VARIANT_TYPE("(bdd)")) &&
            unit == nullptr)
            unit = g_variant_ref(v);
        else if (strcmp(key, "unit_elapsed") == 0 && g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE))
            elapsed = g_variant_get_double(v);
        for (const auto &t : kept_texts)
            if ((mask & t.bit) != 0 && strcmp(key, t.key) == 0 &&
                g_variant_is_of_type(v, G_VARIANT_TYPE_BYTESTRING)) {
                char *&text = qv_client_list[idx].*t.member;
                free(text);
                text = strdup(g_variant_get_bytestring(v));
            }
        g_variant_unref(v);
        g_variant_unref(boxed);
        g_variant_unref(name);
        g_variant_unref(entry);
    }
    if (unit != nullptr) {
        gboolean open = FALSE;
        double pct = -1;
        double left = -1;
        g_variant_get(unit, "(bdd)", &open, &pct, &left);
        g_variant_unref(unit);
        // not a field of the record
        qvhist_follow_unit(qv_client_list[idx].serial, open, pct, left, elapsed);
    }
    return mask;
}
