// Shared by the three files of the log pane, and by nothing else:
// logpane.cpp (the rows over the log store, their filters, drawing and
// following, the pane's controls), logfind.cpp (the search bar: find, every
// match highlighted, the count, next and previous) and logcopy.cpp (the
// text taken out: Copy of the selected rows and Save log…).
#ifndef QVWIN_LOGPANE_INTERNAL_H
#define QVWIN_LOGPANE_INTERNAL_H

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
