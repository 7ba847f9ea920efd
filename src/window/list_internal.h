// Shared between the files of the list room (list.cpp: its rows and their
// writes; list_view.cpp: the filter bar, the filter and the sort; note.cpp:
// the Note column; popup.cpp: the menu and the presses). Nothing else
// includes this.
#ifndef QV_WINDOW_LIST_INTERNAL_H
#define QV_WINDOW_LIST_INTERNAL_H

#include <string>

#include "window/list.h"

namespace qvwin_list_internal
{

// How a column's rows compare: by a text's sort key, by the state's rank, by
// the units done, by the percentage complete, by a number that may be
// unknown (NaN, after every number).
enum list_kind { KIND_TEXT, KIND_STATE, KIND_UNITS, KIND_COMPLETE, KIND_NUMBER };

// One column of the list: its title (marked, translated where it is shown),
// its name in the settings, the run-control file's key of its width (null:
// none), its kind, for a text column the model column of its sort key, for a
// number the model column of its number, and whether it is shown when the
// settings choose nothing.
struct list_column {
    const char *title;
    const char *key;
    const char *width; // its width's key in the run-control file, or null
    list_kind kind;
    Gtk::TreeModelColumn<std::string> qvwin_columns::*sort_key;
    Gtk::TreeModelColumn<double> qvwin_columns::*number;
    bool shown;
};

inline constexpr list_column list_columns[QVWIN_COLUMNS] = {
    {N_("Host"), "host", "hostname_column_width", KIND_TEXT, &qvwin_columns::host_key, nullptr,
     true},
    {N_("Account"), "account", "account_column_width", KIND_TEXT, &qvwin_columns::account_key,
     nullptr, true},
    {N_("State"), "state", "state_column_width", KIND_STATE, nullptr, nullptr, true},
    {N_("Units"), "units", "units_column_width", KIND_UNITS, nullptr, nullptr, true},
    {N_("Complete"), "complete", "complete_column_width", KIND_COMPLETE, nullptr, nullptr, true},
    // Its column is added by the notes' own code.
    {N_("Note"), "note", nullptr, KIND_TEXT, &qvwin_columns::note_key, nullptr, true},
    {N_("Elapsed"), "elapsed", nullptr, KIND_NUMBER, nullptr, &qvwin_columns::elapsed, false},
    {N_("CPU %"), "cpu", nullptr, KIND_NUMBER, nullptr, &qvwin_columns::cpu, false},
    {N_("Memory"), "memory", nullptr, KIND_NUMBER, nullptr, &qvwin_columns::memory, false},
    // Shown while computers are listed, whatever the settings say.
    {N_("Computer"), "computer", nullptr, KIND_TEXT, &qvwin_columns::computer_key, nullptr, false},
};

// The list, its rows in the file's order and their columns.
extern Gtk::TreeView *clist; // null until qvwin_list_build
extern Glib::RefPtr<Gtk::ListStore> clist_store;
extern qvwin_columns clist_columns;

// The models over the store: the filter, and the sort over it; the frame
// whose title counts the rows shown.
extern Glib::RefPtr<Gtk::TreeModelFilter> clist_filter;
extern Glib::RefPtr<Gtk::TreeModelSort> clist_sort;
extern Gtk::Frame *clients_frame;
// The sort model's id of the file's order: its default order with no sort
// function, which keeps the filter's rows in the store's order. A row that
// changes is then not compared again with its neighbours (a sort function,
// even one that only compares places, costs a search per change).
constexpr int file_order_id = GTK_TREE_SORTABLE_DEFAULT_SORT_COLUMN_ID;

// list_view.cpp: the filter's rule, the sorts, the title's count, the bar.
bool row_visible(const Gtk::TreeModel::const_iterator &row);
int compare_rows(const Gtk::TreeModel::iterator &a, const Gtk::TreeModel::iterator &b, int col);
void title_row_inserted(const Gtk::TreeModel::Path &path, const Gtk::TreeModel::iterator &row);
void title_row_deleted(const Gtk::TreeModel::Path &path);
Gtk::Box *build_filter_bar();

// list.cpp: writes a note into a row of the list, with its sort key and the
// row's group for the state filter (trouble comes and goes with the note),
// in one change.
void set_note(const Gtk::TreeModel::iterator &row, const Glib::ustring &text);

// list_columns.cpp: the view's columns, their widths and the titles' menu.
// Appends every column to the list in the order shown (the chosen ones
// after Complete, the Note last), each as wide as it needs.
void add_columns();
// The view's column of model column `col`.
extern Gtk::TreeViewColumn *view_columns[QVWIN_COLUMNS];
// A host or an account was written: its column widens when the text needs it.
void text_width_check(int col, const Glib::ustring &text);
// The text of one of the chosen columns (Elapsed, CPU %, Memory) for
// client idx, and its number for the sort (NaN: not known).
std::string extra_text(int col, int idx, double *number);

// list.cpp: the computers or one computer's state changed: its rows
// (every row for 0 or less) are written again, their computer's label and
// greying too.
void fleet_rows_changed(int computer);
// list_view.cpp: a click on the title of column `col`: by it, reversed,
// the file's order.
void title_clicked(int col);
// The Computer column follows the computers listed: it is put first in the
// list when the first one is, shown while any is, and fitted to the labels.
void computer_column_follow();

// note.cpp: appends the list's Note column, sized to its texts.
void note_add_column();
// A row's note changed: the column is fitted to its texts again, once, from
// the main loop (however many changed meanwhile).
void note_width_changed();

} // namespace qvwin_list_internal

#endif // QV_WINDOW_LIST_INTERNAL_H
