// The client list as the user narrows and orders it: the filter bar above
// it, the filter's rule and the count in the frame's title, and the sort the
// column titles choose (remembered in the settings). Sorts and the filter
// read the typed columns each row write keeps, never the texts drawn.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "window/computers.h"
#include "window/list_internal.h"

namespace qvwin_list_internal
{

Glib::RefPtr<Gtk::TreeModelFilter> clist_filter;
Glib::RefPtr<Gtk::TreeModelSort> clist_sort;
Gtk::Frame *clients_frame = nullptr;

} // namespace qvwin_list_internal

using namespace qvwin_list_internal;

namespace
{

// Where the sort order is remembered between runs.
const char *const settings_group = "list";
const char *const settings_sort_column = "sort-column";
const char *const settings_sort_descending = "sort-descending";
const char *const file_order_key = "file";

Gtk::SearchEntry *filter_entry = nullptr;
Gtk::ComboBoxText *state_filter = nullptr;
// The choice of computers: every one, then "this computer" and each one
// listed; in the bar while computers are listed.
Gtk::ComboBoxText *computer_filter = nullptr;
std::vector<std::string> computer_choices; // the labels it offers, this computer's first
int filter_computer = -1;                  // -1: every computer

int sort_column = -1; // -1: the file's order
bool sort_descending = false;
Glib::ustring filter_needle; // casefolded; empty matches every row
int filter_states = QVWIN_SHOW_ALL;

// ---- the filter

// True when `hay`, casefolded, contains the casefolded needle.
bool contains_folded(const Glib::ustring &hay, const Glib::ustring &needle)
{
    return hay.casefold().find(needle) != Glib::ustring::npos;
}

} // namespace

// The filter's rule for one row: its state's group, then the texts it shows.
bool qvwin_list_internal::row_visible(const Gtk::TreeModel::const_iterator &row)
{
    const int group = (*row)[clist_columns.state_group];
    if (filter_states != QVWIN_SHOW_ALL && group != filter_states)
        return false;
    const int computer = (*row)[clist_columns.computer];
    if (filter_computer >= 0 && computer != filter_computer)
        return false;
    if (filter_needle.empty())
        return true;
    // Host, account, state, and the computer while its column is shown.
    const std::array<int, 4> searched = {
        0, 1, 2, filter_computer < 0 && !computer_choices.empty() ? QVWIN_COL_COMPUTER : 0};
    return std::ranges::any_of(searched, [&row](int col) {
        return contains_folded((*row)[clist_columns.text[col]], filter_needle);
    });
}

namespace
{

// Shows how many rows the filter leaves, in the frame's title.
void update_title()
{
    if (clients_frame == nullptr)
        return;
    const Glib::ustring title = qvwin_list_title();
    if (clients_frame->get_label() != title)
        clients_frame->set_label(title);
}

} // namespace

void qvwin_list_internal::title_row_inserted(const Gtk::TreeModel::Path & /*path*/,
                                             const Gtk::TreeModel::iterator & /*row*/)
{
    update_title();
}

void qvwin_list_internal::title_row_deleted(const Gtk::TreeModel::Path & /*path*/)
{
    update_title();
}

namespace
{

bool filter_updating = false; // the controls are being set to the filter in force

void filter_controls_changed()
{
    if (filter_updating)
        return;
    qvwin_list_filter(filter_entry->get_text(), state_filter->get_active_row_number());
}

void computer_choice_changed()
{
    if (!filter_updating)
        qvwin_list_filter_computer(computer_filter->get_active_row_number() - 1);
}

// The choice of computers offers the computers listed; a computer that is
// no longer listed is no longer kept.
void computer_choices_follow()
{
    std::vector<std::string> labels;
    const int count = qvwin_fleet_count();
    for (int i = 0; count > 0 && i <= count; i++)
        labels.push_back(qvwin_utf8(qvwin_fleet_label(i).c_str()).raw());
    if (labels == computer_choices || computer_filter == nullptr)
        return;
    computer_choices = labels;
    filter_updating = true;
    computer_filter->remove_all();
    computer_filter->append(_("All computers"));
    for (const std::string &label : labels)
        computer_filter->append(label);
    if (filter_computer >= static_cast<int>(labels.size()))
        filter_computer = -1;
    computer_filter->set_active(filter_computer + 1);
    filter_updating = false;
    computer_filter->set_visible(!labels.empty());
    if (clist_filter)
        clist_filter->refilter();
    update_title();
}

// Escape in the filter entry empties it and goes back to the list.
void filter_stop()
{
    filter_entry->set_text("");
    if (clist != nullptr)
        clist->grab_focus();
}

// ---- the sort

// The client index of a row of the filter's model (its place in the file).
int file_place(const Gtk::TreeModel::iterator &row)
{
    const Gtk::TreeModel::iterator child = clist_filter->convert_iter_to_child_iter(row);
    return child ? clist_store->get_path(child)[0] : -1;
}

// Compares two texts by their sort keys. A text not known yet (an account
// before the client logged in) comes last.
int compare_keys(const std::string &a, const std::string &b)
{
    if (a.empty() != b.empty())
        return a.empty() ? 1 : -1;
    return a.compare(b);
}

// Compares two units counts.
int compare_units(int x, int y)
{
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Compares two percentages; one that is no number comes after every number
// (compared as they are, it would be equal to all of them and leave the
// other rows out of order).
int compare_complete(double x, double y)
{
    if (std::isnan(x) || std::isnan(y))
        return static_cast<int>(std::isnan(x)) - static_cast<int>(std::isnan(y));
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Compares two rows by what column `col` sorts on.
int compare_values(int col, const Gtk::TreeModel::iterator &a, const Gtk::TreeModel::iterator &b)
{
    switch (list_columns[col].kind) {
    case KIND_STATE: {
        const int x = (*a)[clist_columns.state_rank];
        const int y = (*b)[clist_columns.state_rank];
        return x - y;
    }
    case KIND_UNITS: return compare_units((*a)[clist_columns.units], (*b)[clist_columns.units]);
    case KIND_COMPLETE:
        return compare_complete((*a)[clist_columns.complete], (*b)[clist_columns.complete]);
    case KIND_NUMBER: {
        const Gtk::TreeModelColumn<double> &number = clist_columns.*list_columns[col].number;
        return compare_complete((*a)[number], (*b)[number]);
    }
    default: {
        const Gtk::TreeModelColumn<std::string> &key = clist_columns.*list_columns[col].sort_key;
        return compare_keys((*a)[key], (*b)[key]);
    }
    }
}

} // namespace

// The sort function of column `col`: by what the column sorts on, equal
// rows in the file's order whichever way the list is sorted.
int qvwin_list_internal::compare_rows(const Gtk::TreeModel::iterator &a,
                                      const Gtk::TreeModel::iterator &b, int col)
{
    const int by_value = compare_values(col, a, b);
    if (by_value != 0)
        return by_value;
    const int by_place = file_place(a) - file_place(b);
    return sort_descending ? -by_place : by_place;
}

namespace
{

// The column titles show the sort in force.
void show_sort_indicators()
{
    for (int i = 0; i < QVWIN_COLUMNS; i++) {
        Gtk::TreeViewColumn *column = view_columns[i];
        if (column == nullptr)
            continue;
        column->set_sort_indicator(i == sort_column);
        column->set_sort_order(sort_descending ? Gtk::SORT_DESCENDING : Gtk::SORT_ASCENDING);
    }
}

// A click on a column title: sorts by it, a second click reverses, a third
// goes back to the file's order.
void header_clicked(int col)
{
    if (col != sort_column)
        qvwin_list_sort(col, false);
    else if (!sort_descending)
        qvwin_list_sort(col, true);
    else
        qvwin_list_sort(-1, false);
}

} // namespace

void qvwin_list_internal::title_clicked(int col)
{
    header_clicked(col);
}

namespace
{

// Applies a sort to the model and the titles, without saving it.
void apply_sort(int column, bool descending)
{
    sort_column = column >= 0 && column < QVWIN_COLUMNS ? column : -1;
    sort_descending = sort_column >= 0 && descending;
    const Gtk::SortType order = sort_descending ? Gtk::SORT_DESCENDING : Gtk::SORT_ASCENDING;
    if (sort_column < 0)
        clist_sort->set_sort_column(file_order_id, Gtk::SORT_ASCENDING);
    else
        clist_sort->set_sort_column(sort_column, order);
    if (clist != nullptr)
        show_sort_indicators();
}

// The sort remembered from the last run.
void load_sort()
{
    char *key = qvsettings_get_string(settings_group, settings_sort_column);
    int column = -1;
    for (int i = 0; key != nullptr && i < QVWIN_COLUMNS; i++)
        if (strcmp(key, list_columns[i].key) == 0)
            column = i;
    g_free(key);
    apply_sort(column, qvsettings_get_bool(settings_group, settings_sort_descending, 0) != 0);
}

} // namespace

// The filter bar: the text entry and the state choice.
Gtk::Box *qvwin_list_internal::build_filter_bar()
{
    auto *bar = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
    bar->set_margin_start(4);
    bar->set_margin_end(4);
    bar->set_margin_top(4);
    bar->set_margin_bottom(2);
    filter_entry = Gtk::make_managed<Gtk::SearchEntry>();
    filter_entry->set_placeholder_text(_("Filter by host, account or state"));
    filter_entry->get_accessible()->set_name(_("Filter clients"));
    filter_entry->signal_changed().connect(sigc::ptr_fun(filter_controls_changed));
    filter_entry->signal_stop_search().connect(sigc::ptr_fun(filter_stop));
    bar->pack_start(*filter_entry, true, true, 0);

    state_filter = Gtk::make_managed<Gtk::ComboBoxText>();
    state_filter->append(_("All clients"));
    state_filter->append(_("Working"));
    state_filter->append(_("Trouble"));
    state_filter->set_active(QVWIN_SHOW_ALL);
    state_filter->set_tooltip_text(_("Trouble: Crashed, Not responding or Waiting, in a crash "
                                     "loop, making no progress or printing nothing"));
    state_filter->get_accessible()->set_name(_("Show"));
    state_filter->signal_changed().connect(sigc::ptr_fun(filter_controls_changed));
    bar->pack_start(*state_filter, false, false, 0);

    computer_filter = Gtk::make_managed<Gtk::ComboBoxText>();
    computer_filter->get_accessible()->set_name(_("Computer"));
    computer_filter->set_no_show_all(true); // shown while computers are listed
    computer_filter->signal_changed().connect(sigc::ptr_fun(computer_choice_changed));
    bar->pack_start(*computer_filter, false, false, 0);
    computer_choices_follow();
    return bar;
}

void qvwin_list_titles_sortable()
{
    for (int i = 0; i < QVWIN_COLUMNS; i++) {
        if (view_columns[i] == nullptr || view_columns[i]->get_tree_view() == nullptr)
            continue; // the Computer column, until it is put in
        view_columns[i]->set_clickable(true);
        view_columns[i]->signal_clicked().connect(sigc::bind(sigc::ptr_fun(header_clicked), i));
    }
    clist->set_headers_clickable(true);
    clist->set_tooltip_text(_("Click a column title to sort by it, again to reverse, "
                              "a third time for the file's order"));
    load_sort();
}

void qvwin_list_sort(int column, bool descending)
{
    apply_sort(column, descending);
    qvsettings_set_string(settings_group, settings_sort_column,
                          sort_column >= 0 ? list_columns[sort_column].key : file_order_key);
    qvsettings_set_bool(settings_group, settings_sort_descending, sort_descending ? 1 : 0);
}

int qvwin_list_sort_column()
{
    return sort_column;
}

bool qvwin_list_sort_descending()
{
    return sort_descending;
}

void qvwin_list_filter(const Glib::ustring &text, int states)
{
    filter_needle = text.casefold();
    filter_states = states >= QVWIN_SHOW_ALL && states <= QVWIN_SHOW_TROUBLE ? states : 0;
    // The controls show the filter in force, also when a caller set it.
    filter_updating = true;
    if (filter_entry != nullptr && filter_entry->get_text() != text)
        filter_entry->set_text(text);
    if (state_filter != nullptr && state_filter->get_active_row_number() != filter_states)
        state_filter->set_active(filter_states);
    filter_updating = false;
    if (clist_filter)
        clist_filter->refilter();
    update_title();
}

void qvwin_list_filter_computer(int computer)
{
    filter_computer =
        computer >= 0 && computer < static_cast<int>(computer_choices.size()) ? computer : -1;
    filter_updating = true;
    if (computer_filter != nullptr &&
        computer_filter->get_active_row_number() != filter_computer + 1)
        computer_filter->set_active(filter_computer + 1);
    filter_updating = false;
    if (clist_filter)
        clist_filter->refilter();
    update_title();
}

int qvwin_list_computer_filter()
{
    return filter_computer;
}

void qvwin_list_fleet_changed(int computer)
{
    computer_column_follow();
    computer_choices_follow();
    fleet_rows_changed(computer);
}

Gtk::Widget *qvwin_list_filter_entry()
{
    return filter_entry;
}

Glib::ustring qvwin_list_title()
{
    if (!clist_store || !clist_filter)
        return _("Clients");
    const int total = static_cast<int>(clist_store->children().size());
    const int shown = static_cast<int>(clist_filter->children().size());
    if (shown >= total)
        return _("Clients");
    return Glib::ustring::compose(_("Clients (%1 of %2)"), shown, total);
}
