// Shared by the four files of the log pane, and by nothing else:
// logpane.cpp (the rows over the log store, their filters, drawing and
// following), logpane_look.cpp (the levels' colours and symbols, the row of
// the pane's controls), logfind.cpp (the search bar: find, every
// match highlighted, the count, next and previous) and logcopy.cpp (the
// text taken out: Copy of the selected rows and Save log…).
#ifndef QVWIN_LOGPANE_INTERNAL_H
#define QVWIN_LOGPANE_INTERNAL_H

#include <algorithm>
#include <deque>
#include <string>

#include "window/logpane.h"

namespace logpane_internal
{

// ---- logpane.cpp

// The pane's controls and its rows.
extern qvwin_log_widgets log_widgets;
extern Gtk::TreeView *log_window;

// What the view shows: per row, the entry and the byte offset of the row's
// line in the entry's text. Row ids count the rows put into the current
// model; the row at the top of the model has id first_row, so that ids
// survive the dropping of the oldest rows: model row = id - first_row.
struct shown_row {
    guint64 seq;
    guint32 from;
};
extern std::deque<shown_row> shown;
extern gulong first_row;
extern gulong next_row;

// The settings' keys of the level filters, in the order of the level combo.
extern const char *const level_filter_keys[3];

// True while the log view shows its last line: new messages then scroll it.
extern bool log_follow;
// The view's one column.
extern Gtk::TreeViewColumn *log_column;
// Serial of the client selected in the list, 0 when none.
extern unsigned selected_serial;

// The level filter chosen in the combo (QVLOG_LEVELS_*).
int level_filter();
// Whether "Selected client" is chosen.
bool client_filter_on();
// The text a row shows: the entry's time before its first line, then the
// line, as valid UTF-8; empty once the store has dropped the entry.
std::string row_text(const shown_row &r);
// The shown row of a row id, null when the view no longer has it.
const shown_row *row_of(gulong id);
// The view's path of a row id.
Gtk::TreeModel::Path path_of(gulong id);
// The id of the row at the top of the view: the first one at least half
// shown (the one above may show a sliver).
gulong view_top_row();

// A button that shows a symbolic icon only.
template <typename B>
B *icon_button(const char *icon, const char *name, const char *tip)
{
    auto *b = Gtk::make_managed<B>();
    b->set_image_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
    qvwin_name_widget(b, name, tip);
    return b;
}

// ---- logpane_look.cpp

// A level's look: its colour on a light and on a dark ground (16-bit
// components; the theme's text colour for info), and the symbol drawn before
// its lines, so that the colour is never the only sign of a warning or an
// error.
struct log_look {
    int level;
    gushort light[3];
    gushort dark[3];
    const char *symbol;
};

// Cute, info, warn, error, fatal, and one for every other value.
extern const log_look log_looks[6];
// The colours in use, made for the theme's ground (see log_style_updated).
extern Gdk::RGBA log_rgba[6];
// Room before a row's text for its level's symbol, as wide as the widest.
extern int level_cell_px;

// The cell of a row: its text, and its level's symbol in the room before
// the text. The symbol is drawn only: the cell's text (what a screen reader,
// Copy and Save log… take) is the row's text alone.
class level_text_cell : public Gtk::CellRendererText
{
  public:
    level_text_cell() : Glib::ObjectBase("qvwin_log_cell"), symbol(*this, "level-symbol", "") {}

    Glib::Property<Glib::ustring> symbol;
    Gdk::RGBA symbol_rgba; // the symbol's colour, unless the row is selected

  protected:
    void get_preferred_width_vfunc(Gtk::Widget &widget, int &minimum, int &natural) const override
    {
        Gtk::CellRendererText::get_preferred_width_vfunc(widget, minimum, natural);
        minimum += level_cell_px;
        natural += level_cell_px;
    }

    void render_vfunc(const Cairo::RefPtr<Cairo::Context> &cr, Gtk::Widget &widget,
                      const Gdk::Rectangle &background_area, const Gdk::Rectangle &cell_area,
                      Gtk::CellRendererState flags) override
    {
        const Glib::ustring text = symbol.get_value();
        if (!text.empty()) {
            auto layout = widget.create_pango_layout(text);
            int width = 0;
            int height = 0;
            layout->get_pixel_size(width, height);
            const bool selected = (flags & Gtk::CELL_RENDERER_SELECTED) != 0;
            auto style = widget.get_style_context();
            const Gdk::RGBA ink =
                selected ? style->get_color(style->get_state() | Gtk::STATE_FLAG_SELECTED)
                         : symbol_rgba;
            cr->save();
            Gdk::Cairo::set_source_rgba(cr, ink);
            cr->move_to(cell_area.get_x() + property_xpad(),
                        cell_area.get_y() + (cell_area.get_height() - height) / 2.0);
            layout->show_in_cairo_context(cr);
            cr->restore();
        }
        const Gdk::Rectangle rest(cell_area.get_x() + level_cell_px, cell_area.get_y(),
                                  std::max(0, cell_area.get_width() - level_cell_px),
                                  cell_area.get_height());
        Gtk::CellRendererText::render_vfunc(cr, widget, background_area, rest, flags);
    }
};
extern level_text_cell *log_cell;

// The slot in log_looks of a level: the five named levels, else "other".
int log_colour_slot(int level);
// The theme or the font changed: the colours and the symbols' room follow.
void log_style_updated();
// The row of the pane's controls: level and client filters, the times
// switch, the find button and Save log….
Gtk::Box *build_log_controls();

// ---- logfind.cpp

// The search bar: entry, previous and next, and the count of matches.
Gtk::SearchBar *build_search_bar();
// Connects the find's handlers, once the pane is built.
void find_connect_handlers();
// Finds every match of the entry's text in the view, and goes to the first
// one at or below the top of the view (else the first one).
void find_all();
// A row put at the end of the view: with the find open, its matches too.
void find_row_added(gulong id, const shown_row &r);
// Rows before first_row have left the view: their matches go with them.
void find_rows_dropped();
// The view is being built anew: no match is left.
void find_forget();
// Pango's attributes for the matches in a row.
Pango::AttrList match_attributes(gulong id);
// Ctrl+F anywhere in the log pane opens the find.
bool log_pane_key(GdkEventKey *event);

// ---- logcopy.cpp

// The log's menu, made once: Copy and Select All.
void build_log_menu();
// Connects the view's keys and menu, and the Save log… button.
void copy_connect_handlers();

} // namespace logpane_internal

#endif // QVWIN_LOGPANE_INTERNAL_H
