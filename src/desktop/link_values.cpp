// A client record as the link carries it between the engine and its views:
// the record's fields as the core encodes them (each under its key, the
// moments as their age, so that they mean the same on either side's clock),
// and the current unit as the engine's history sees it.
#include <gio/gio.h>

#include "desktop/desktop.h"
#include "history/history.h"

// The fields of client idx that `mask` names, as the bus carries them: the
// record as the core encodes it, and the current unit as the history sees it.
GVariant *qvlink_client_values(int idx, unsigned mask)
{
    static_assert(static_cast<unsigned>(QVLINK_F_FACTS) == static_cast<unsigned>(QV_WIRE_FACTS),
                  "the facts travel under the core's bit");
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    qv_client_values_into(&b, idx, mask);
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
    if (GVariant *v = g_variant_lookup_value(values, "unit", G_VARIANT_TYPE("(bdd)"))) {
        gboolean open = FALSE;
        double pct = -1;
        double left = -1;
        g_variant_get(v, "(bdd)", &open, &pct, &left);
        g_variant_unref(v);
        double elapsed = -1;
        if (GVariant *e = g_variant_lookup_value(values, "unit_elapsed", G_VARIANT_TYPE_DOUBLE)) {
            elapsed = g_variant_get_double(e);
            g_variant_unref(e);
        }
        // not a field of the record
        qvhist_follow_unit(qv_client_list[idx].serial, open, pct, left, elapsed);
    }
    return mask;
}
