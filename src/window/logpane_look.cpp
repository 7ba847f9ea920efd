// The log pane's look: each level's colour, made to read on the theme's
// ground, and its symbol drawn before its lines; the row of the pane's
// controls.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "window/logpane_internal.h"

namespace logpane_internal
{

// Cute, info, warn, error, fatal, and one for every other value.
const log_look log_looks[6] = {
    {QV_LVL_CUTE, {0x0000, 0x0000, 0xFFFF}, {0x8888, 0xAAAA, 0xFFFF}, ""},
    {QV_LVL_INFO, {0, 0, 0}, {0, 0, 0}, ""},
    {QV_LVL_WARN, {0x0000, 0x3333, 0xAAAA}, {0x9999, 0xBBBB, 0xFFFF}, "\u26A0"},
    {QV_LVL_ERROR, {0xCCCC, 0x7777, 0x0000}, {0xFFFF, 0xAAAA, 0x5555}, "\u2716"},
    {QV_LVL_FATAL, {0xFFFF, 0x0000, 0x0000}, {0xFFFF, 0x6666, 0x6666}, "\u2716"},
    {0, {0x0000, 0xAAAA, 0x0000}, {0x6666, 0xDDDD, 0x6666}, ""},
};
// The colours in use, made for the theme's ground (see log_make_colours).
Gdk::RGBA log_rgba[6];
// Room before a row's text for its level's symbol, as wide as the widest.
int level_cell_px = 0;

level_text_cell *log_cell = nullptr;

} // namespace logpane_internal

using namespace logpane_internal;

namespace
{

// Every level's text reads at least this well against the pane's ground
// (the contrast ratio of relative luminances, as for body text).
constexpr double log_contrast_min = 4.5;

// The relative luminance of a colour, from its sRGB components.
double luminance(const Gdk::RGBA &c)
{
    const auto linear = [](double v) {
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.get_red()) + 0.7152 * linear(c.get_green()) +
           0.0722 * linear(c.get_blue());
}

// The contrast ratio of two colours: 1 (the same) to 21 (black on white).
double contrast(const Gdk::RGBA &a, const Gdk::RGBA &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Below this luminance a ground is dark: white reads better on it than black
// (either of them reads at 4.58:1 or better on any ground so divided).
constexpr double dark_below = 0.179;

// A colour made to read on a ground: moved step by step towards white on a
// dark ground, towards black on a light one, keeping its hue as long as it
// can, and white or black when nothing short of it reads well enough.
Gdk::RGBA readable_on(Gdk::RGBA c, const Gdk::RGBA &ground)
{
    const double to = luminance(ground) < dark_below ? 1.0 : 0.0;
    for (int step = 0; step < 24 && contrast(c, ground) < log_contrast_min + 0.05; step++) {
        c.set_red(c.get_red() + (to - c.get_red()) * 0.15);
        c.set_green(c.get_green() + (to - c.get_green()) * 0.15);
        c.set_blue(c.get_blue() + (to - c.get_blue()) * 0.15);
    }
    if (contrast(c, ground) < log_contrast_min)
        c.set_rgba(to, to, to);
    c.set_alpha(1.0);
    return c;
}

// The colour a widget's style gives a property ("background-color") in
// its current state.
Gdk::RGBA style_colour(Gtk::Widget *w, const char *property)
{
    GtkStyleContext *context = w->get_style_context()->gobj();
    GdkRGBA *rgba = nullptr;
    gtk_style_context_get(context, gtk_style_context_get_state(context), property, &rgba, nullptr);
    Gdk::RGBA out;
    if (rgba != nullptr) {
        out = Gdk::RGBA(rgba, true);
        gdk_rgba_free(rgba);
    }
    return out;
}

// The ground the log's rows are drawn on: the first one not see-through of
// the view and the widgets it sits in; without one, the ground that sets the
// theme's text colour off.
Gdk::RGBA log_ground(const Gdk::RGBA &text)
{
    for (Gtk::Widget *w = log_window; w != nullptr; w = w->get_parent()) {
        Gdk::RGBA ground = style_colour(w, "background-color");
        if (ground.get_alpha() > 0.5)
            return ground;
    }
    Gdk::RGBA ground;
    ground.set_rgba(luminance(text) < dark_below ? 1.0 : 0.0, 0, 0);
    ground.set_green(ground.get_red());
    ground.set_blue(ground.get_red());
    return ground;
}

// Makes the levels' colours for the theme in use: each level's own hue for a
// light or a dark ground (info in the theme's text colour), each made to
// read on the view's ground.
void log_make_colours()
{
    const Gdk::RGBA text = log_window->get_style_context()->get_color(Gtk::STATE_FLAG_NORMAL);
    const Gdk::RGBA ground = log_ground(text);
    const bool dark = luminance(ground) < dark_below;
    for (int i = 0; i < 6; i++) {
        const gushort *rgb = dark ? log_looks[i].dark : log_looks[i].light;
        Gdk::RGBA c = text;
        if (log_looks[i].level != QV_LVL_INFO)
            c.set_rgba_u(rgb[0], rgb[1], rgb[2]);
        log_rgba[i] = readable_on(c, ground);
    }
}

// The room for the level symbols as wide as the widest in the view's font.
void log_size_level_cell()
{
    int widest = 0;
    for (const log_look &look : log_looks) {
        int width = 0;
        int height = 0;
        log_window->create_pango_layout(look.symbol)->get_pixel_size(width, height);
        widest = std::max(widest, width);
    }
    level_cell_px = widest + 2 * static_cast<int>(log_cell->property_xpad());
}

// The level combo with the remembered choice.
Gtk::ComboBoxText *build_level_combo()
{
    auto *combo = Gtk::make_managed<Gtk::ComboBoxText>();
    combo->append(_("All messages"));
    combo->append(_("Warnings and errors"));
    combo->append(_("Errors only"));
    int active = 0;
    if (char *key = qvsettings_get_string("log", "level")) {
        for (int i = 0; i < 3; i++)
            if (strcmp(key, level_filter_keys[i]) == 0)
                active = i;
        g_free(key);
    }
    combo->set_active(active);
    qvwin_name_widget(combo, _("Levels shown"), _("Which messages the log shows"));
    return combo;
}

} // namespace

namespace logpane_internal
{

// The slot in log_looks of a level: the five named levels, else "other".
int log_colour_slot(int level)
{
    for (int i = 0; i < 5; i++)
        if (log_looks[i].level == level)
            return i;
    return 5;
}

// The theme or the font changed: the colours and the symbols' room follow.
void log_style_updated()
{
    log_make_colours();
    log_size_level_cell();
    log_window->queue_draw();
}

// The row of the pane's controls: level and client filters, the times
// switch, the find button and Save log….
Gtk::Box *build_log_controls()
{
    auto *box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
    auto *show = Gtk::make_managed<Gtk::Label>(_("Sho_w:"), true);
    log_widgets.level = build_level_combo();
    show->set_mnemonic_widget(*log_widgets.level);
    log_widgets.client = Gtk::make_managed<Gtk::ComboBoxText>();
    log_widgets.client->append(_("All clients"));
    log_widgets.client->append(_("Selected client"));
    log_widgets.client->set_active(0);
    qvwin_name_widget(
        log_widgets.client, _("Clients shown"),
        _("Messages about every client, or about the client selected in the list only"));
    log_widgets.times = Gtk::make_managed<Gtk::CheckButton>(_("_Times"), true);
    log_widgets.times->set_active(qvsettings_get_bool("log", "show-times", 1) != 0);
    qvwin_name_widget(log_widgets.times, _("Times"), _("Show the time of each message"));
    log_widgets.find = icon_button<Gtk::ToggleButton>("edit-find-symbolic", _("Find"),
                                                      _("Find in the log (Ctrl+F)"));
    log_widgets.save = Gtk::make_managed<Gtk::Button>(_("Save _log…"), true);
    qvwin_name_widget(log_widgets.save, _("Save log…"), _("Save the messages shown to a file"));

    box->pack_start(*show, false, false, 0);
    box->pack_start(*log_widgets.level, false, false, 0);
    box->pack_start(*log_widgets.client, false, false, 0);
    box->pack_start(*log_widgets.times, false, false, 0);
    box->pack_end(*log_widgets.save, false, false, 0);
    box->pack_end(*log_widgets.find, false, false, 0);
    return box;
}

} // namespace logpane_internal
