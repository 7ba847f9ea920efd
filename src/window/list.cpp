// The client list: its rows kept in the run-control file's order (row i shows
// client i), seen through a filter and a sort; the filter bar above it; the
// column titles that choose the sort; and the rewrite of changed rows, done
// once per frame however many lines a client printed since the last one.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "window/computers.h"
#include "window/list_internal.h"

using namespace qvwin_list_internal;

namespace qvwin_list_internal
{
Gtk::TreeView *clist = nullptr;
Glib::RefPtr<Gtk::ListStore> clist_store;
qvwin_columns clist_columns;
} // namespace qvwin_list_internal

namespace
{

// What each row showed when it was last written, its numbers, and whether
// its client changed since. Kept in step with clist_store's rows by its own
// signals.
struct row_memo {
    std::array<std::string, QVWIN_LIST_TEXTS> text;
    std::array<std::string, QVWIN_COL_MEMORY - QVWIN_COL_ELAPSED + 1>
        extra;               // Elapsed, CPU %, Memory
    int computer = 0;        // the computer it runs on
    std::string label;       // that computer's label
    bool live = true;        // false: greyed, its computer is not connected
    unsigned fleet_seen = 0; // the computers' changes it was written after
    int units = 0;
    double complete = 0.0;
    bool dirty = false;
};
std::vector<row_memo> memo;
int dirty_rows = 0;
unsigned fleet_changes = 0; // how often the computers or their states changed
bool flush_pending = false;
guint flush_tick = 0;            // the list's tick callback while one is pending
sigc::connection flush_fallback; // writes the rows should no frame come

// The name of a state in the user's language, or "" for a value outside the
// table. The list sorts by the state's rank, never by this text.
const char *state_name(int state)
{
    if (state < 0 || state >= QV_STATE_COUNT)
        return "";
    return _(qv_state_list[state]);
}

// Sort rank of a state: trouble first, then the clients at work, the
// suspended ones, the stopped ones, then a value outside the table (shown as
// no name).
int state_rank(int state)
{
    static const int rank[] = {
        7, // Stopped
        3, // Working
        4, // Transferring
        0, // Crashed
        1, // Not responding
        2, // Waiting
        5, // Suspended
        6, // Stopping
    };
    return state < 0 || state >= QV_STATE_COUNT ? 8 : rank[state];
}

// The state filter's choice that shows client c besides "All clients", or
// QVWIN_SHOW_ALL for one that only "All clients" shows. Trouble is what the
// facts call so: Crashed, Not responding or Waiting, and a client in a crash
// loop, stalled or silent whatever its state; it changes with the note.
int state_group(const qv_client_t *c)
{
    if (qvfacts_trouble(c))
        return QVWIN_SHOW_TROUBLE;
    if (c->state == QV_STATE_WORKING || c->state == QV_STATE_TRANSFERRING)
        return QVWIN_SHOW_WORKING;
    return QVWIN_SHOW_ALL;
}

// The key the text sort compares: the text casefolded, as the locale
// collates it. A text that is there is marked, so that one which collates to
// nothing still differs from the empty key of an absent text.
std::string sort_key(const Glib::ustring &text)
{
    return text.empty() ? std::string() : "=" + text.casefold().collate_key();
}

// A percentage as its cell shows it ("%.2f"), in hundredths. A float times
// 100 is exact in a double, and nearbyint rounds it as printf does (to the
// nearest, a half to even), so two rows that show the same text are equal.
double shown_hundredths(float percent)
{
    return std::nearbyint(static_cast<double>(percent) * 100.0);
}

// Two numbers of the Complete column are the same, also when neither is one.
bool same_complete(double a, double b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

// ---- the texts of a row

// The texts of client c's row. A fresh row cuts its numbers to eight
// characters and shows an absent host or account as empty; a rewrite leaves
// those cells alone (keep[i] false).
void row_texts(const qv_client_t *c, bool fresh, std::string text[], bool keep[])
{
    char buf[19];
    const size_t cut = fresh ? 9 : sizeof buf;
    for (int i = 0; i < QVWIN_LIST_TEXTS; i++)
        keep[i] = true;
    text[0] = c->hostname != nullptr ? c->hostname : "";
    keep[0] = fresh || c->hostname != nullptr;
    text[1] = c->account != nullptr ? c->account : "";
    keep[1] = fresh || c->account != nullptr;
    text[2] = state_name(c->state);
    (void)snprintf(buf, cut, "%d", c->units_done); // cut on purpose when fresh
    text[3] = buf;
    (void)snprintf(buf, cut, "%.2f%%", static_cast<double>(c->completed));
    text[4] = buf;
    for (int i = 0; i < QVWIN_LIST_TEXTS; i++)
        if (keep[i] &&
            !g_utf8_validate(text[i].data(), static_cast<gssize>(text[i].size()), nullptr))
            text[i] = qvwin_utf8(text[i].c_str());
}

// The cells of one row to be set together: their columns, and values of
// the columns' types.
struct cell_values {
    std::vector<int> cols;
    std::vector<GValue> values;

    // A value for `column`, to be given with g_value_set_*.
    GValue *add(const Gtk::TreeModelColumnBase &column)
    {
        cols.push_back(column.index());
        values.push_back(G_VALUE_INIT);
        g_value_init(&values.back(), column.type());
        return &values.back();
    }
};

// Sets the cells of one row with a single change signal, so that the
// filter, the sort and the view look at the row once (nothing without a
// row or cells), and frees the values.
void store_set_cells(const Gtk::TreeModel::iterator &row, cell_values &cells)
{
    if (row && !cells.cols.empty()) {
        Gtk::TreeModel::iterator at = row; // the C call takes a mutable iterator
        gtk_list_store_set_valuesv(clist_store->gobj(), at.gobj(), cells.cols.data(),
                                   cells.values.data(), static_cast<gint>(cells.cols.size()));
    }
    for (GValue &v : cells.values)
        g_value_unset(&v);
}

// Adds to `cells` text i of client c's row, with what the sort and the
// filter read of it.
void add_text_cells(cell_values &cells, int i, const std::string &text, const qv_client_t *c)
{
    g_value_set_string(cells.add(clist_columns.text[i]), text.c_str());
    switch (i) {
    case QVWIN_COL_HOST:
        g_value_set_string(cells.add(clist_columns.host_key), sort_key(text).c_str());
        break;
    case QVWIN_COL_ACCOUNT:
        g_value_set_string(cells.add(clist_columns.account_key), sort_key(text).c_str());
        break;
    case QVWIN_COL_STATE:
        g_value_set_int(cells.add(clist_columns.state_rank), state_rank(c->state));
        break;
    default: break;
    }
}

// Adds to `cells` the text and the number of one of the chosen columns
// (Elapsed, CPU %, Memory) of client idx, when it differs from what the row
// last showed.
void add_extra_cells(cell_values &cells, row_memo &m, int idx, int col, bool fresh)
{
    double number = NAN;
    const std::string text = extra_text(col, idx, &number);
    std::string &seen = m.extra[col - QVWIN_COL_ELAPSED];
    if (!fresh && seen == text)
        return;
    seen = text;
    g_value_set_string(cells.add(clist_columns.text[col]), text.c_str());
    g_value_set_double(cells.add(clist_columns.*list_columns[col].number), number);
}

// Adds to `cells` the label of client c's computer and whether the row is
// greyed, when they differ from what the row last showed. A label only
// changes by a rename; a row greys while its computer is not connected.
void add_computer_cells(cell_values &cells, row_memo &m, const qv_client_t *c, bool fresh)
{
    // Most rows are written for their own changes: the computers' are asked
    // for only after one of theirs.
    if (!fresh && m.computer == c->computer && m.fleet_seen == fleet_changes)
        return;
    m.fleet_seen = fleet_changes;
    const std::string label = qvwin_utf8(qvwin_fleet_label(c->computer).c_str()).raw();
    if (fresh || m.computer != c->computer) {
        m.computer = c->computer;
        g_value_set_int(cells.add(clist_columns.computer), c->computer);
    }
    if (fresh || m.label != label) {
        m.label = label;
        g_value_set_string(cells.add(clist_columns.text[QVWIN_COL_COMPUTER]), label.c_str());
        g_value_set_string(cells.add(clist_columns.computer_key), sort_key(label).c_str());
    }
    const bool live = !qvwin_fleet_stale(c->computer);
    if (fresh || m.live != live) {
        m.live = live;
        g_value_set_boolean(cells.add(clist_columns.live), live ? TRUE : FALSE);
    }
}

// Adds to `cells` a row's note, with its sort key.
void add_note_cells(cell_values &cells, const Glib::ustring &text)
{
    g_value_set_string(cells.add(clist_columns.text[QVWIN_COL_NOTE]), text.c_str());
    g_value_set_string(cells.add(clist_columns.note_key), sort_key(text).c_str());
}

// Writes row idx from client c: the cells whose text differs from what the
// row last showed and the numbers that changed, all in one go.
void write_row(int idx, const qv_client_t *c, bool fresh)
{
    if (idx < 0 || idx >= static_cast<int>(memo.size()))
        return;
    std::string text[QVWIN_LIST_TEXTS];
    bool keep[QVWIN_LIST_TEXTS];
    row_texts(c, fresh, text, keep);
    row_memo &m = memo[idx];
    cell_values cells;
    bool regroup = false; // the state or the note changed: so may the state filter's group
    for (int i = 0; i < QVWIN_LIST_TEXTS; i++) {
        if (!keep[i] || (!fresh && m.text[i] == text[i]))
            continue;
        m.text[i] = text[i];
        add_text_cells(cells, i, text[i], c);
        text_width_check(i, text[i]);
        regroup = regroup || i == QVWIN_COL_STATE;
    }
    for (int col = QVWIN_COL_ELAPSED; col <= QVWIN_COL_MEMORY; col++)
        add_extra_cells(cells, m, idx, col, fresh);
    add_computer_cells(cells, m, c, fresh);
    // The numbers go by the record, not the text: a new row's text is cut.
    if (fresh || m.units != c->units_done) {
        m.units = c->units_done;
        g_value_set_int(cells.add(clist_columns.units), m.units);
    }
    const double complete = shown_hundredths(c->completed);
    if (fresh || !same_complete(m.complete, complete)) {
        m.complete = complete;
        g_value_set_double(cells.add(clist_columns.complete), m.complete);
    }
    if (fresh)
        g_value_set_uint(cells.add(clist_columns.serial), c->serial);
    Gtk::TreeModel::Path path;
    path.push_back(idx);
    const Gtk::TreeModel::iterator row = clist_store->get_iter(path);
    // The Note column, written with the rest of the row in the same change.
    bool note_changed = false;
    if (row && idx <= qv_client_idx && &qv_client_list[idx] == c) {
        const Glib::ustring note = qvwin_note_text(idx);
        if ((*row).get_value(clist_columns.text[QVWIN_COL_NOTE]) != note) {
            add_note_cells(cells, note);
            note_changed = regroup = true;
        }
    }
    if (regroup)
        g_value_set_int(cells.add(clist_columns.state_group), state_group(c));
    store_set_cells(row, cells);
    if (note_changed)
        note_width_changed();
}

// Keeps memo in step with the rows: a row put in gets an empty memo, so its
// first rewrite writes every cell.
void memo_row_inserted(const Gtk::TreeModel::Path &path, const Gtk::TreeModel::iterator & /*row*/)
{
    const int at = path[0];
    if (at >= 0 && at <= static_cast<int>(memo.size()))
        memo.insert(memo.begin() + at, row_memo{});
}

void memo_row_deleted(const Gtk::TreeModel::Path &path)
{
    const int at = path[0];
    if (at < 0 || at >= static_cast<int>(memo.size()))
        return;
    if (memo[at].dirty)
        dirty_rows--;
    memo.erase(memo.begin() + at);
}

// ---- once per frame

bool flush_on_tick(const Glib::RefPtr<Gdk::FrameClock> & /*clock*/)
{
    flush_tick = 0; // returning false removes it
    qvwin_list_flush();
    return false;
}

bool flush_on_timeout()
{
    qvwin_list_flush();
    return false;
}

// Asks for the noted rows to be written before the next frame is drawn. A
// window that is not on the screen draws no frames: a timer stands in.
void flush_schedule()
{
    if (flush_pending || clist == nullptr)
        return;
    flush_pending = true;
    if (clist->get_mapped())
        flush_tick = clist->add_tick_callback(sigc::ptr_fun(flush_on_tick));
    // Also when mapped: a frame clock held back (a compositor that never
    // answers, a minimised window) must not hold the rows back for long.
    flush_fallback = Glib::signal_timeout().connect(sigc::ptr_fun(flush_on_timeout), 250);
}

// ---- building

// The models: the rows in file order, a filter over them, a sort over that.
void build_models()
{
    clist_store = Gtk::ListStore::create(clist_columns);
    memo.clear();
    dirty_rows = 0;
    clist_store->signal_row_inserted().connect(sigc::ptr_fun(memo_row_inserted));
    clist_store->signal_row_deleted().connect(sigc::ptr_fun(memo_row_deleted));
    clist_filter = Gtk::TreeModelFilter::create(clist_store);
    clist_filter->set_visible_func(sigc::ptr_fun(row_visible));
    clist_sort = Gtk::TreeModelSort::create(clist_filter);
    for (int i = 0; i < QVWIN_COLUMNS; i++)
        clist_sort->set_sort_func(i, sigc::bind(sigc::ptr_fun(compare_rows), i));
    clist_sort->set_sort_column(file_order_id, Gtk::SORT_ASCENDING);
    // Rows that the filter shows or hides, and rows added or removed.
    clist_store->signal_row_inserted().connect(sigc::ptr_fun(title_row_inserted));
    clist_store->signal_row_deleted().connect(sigc::ptr_fun(title_row_deleted));
    clist_filter->signal_row_inserted().connect(sigc::ptr_fun(title_row_inserted));
    clist_filter->signal_row_deleted().connect(sigc::ptr_fun(title_row_deleted));
}

} // namespace

Gtk::Frame *qvwin_list_build()
{
    build_models();
    clist = Gtk::make_managed<Gtk::TreeView>(clist_sort);
    clist->get_selection()->set_mode(Gtk::SELECTION_SINGLE);
    clist->set_enable_search(false); // typing goes to the filter entry instead
    add_columns();

    auto *scrolled = Gtk::make_managed<Gtk::ScrolledWindow>();
    scrolled->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
    scrolled->set_shadow_type(Gtk::SHADOW_IN);
    // A scrolled window does not pass its child's size on: the list's
    // 500 x 200 is asked for here (narrower, the window scrolls it). Its
    // natural width is the columns', so that a new window shows them whole.
    scrolled->set_min_content_width(500);
    scrolled->set_min_content_height(200);
    scrolled->set_propagate_natural_width(true);
    scrolled->add(*clist);

    auto *box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
    box->pack_start(*build_filter_bar(), false, true, 0);
    box->pack_start(*qvwin_undo_build(), false, true, 0);
    box->pack_start(*scrolled, true, true, 0);

    clients_frame = Gtk::make_managed<Gtk::Frame>(_("Clients"));
    clients_frame->add(*box);
    return clients_frame;
}

void qvwin_list_append(const qv_client_t *client)
{
    if (client == nullptr || !clist_store)
        return;
    const int idx = static_cast<int>(clist_store->children().size());
    clist_store->append();
    write_row(idx, client, true);
}

void qvwin_list_insert(int idx)
{
    if (!clist_store || qv_client_get(idx) == nullptr ||
        idx > static_cast<int>(clist_store->children().size()))
        return;
    Gtk::TreeModel::Path path;
    path.push_back(idx);
    if (const Gtk::TreeModel::iterator before = clist_store->get_iter(path))
        clist_store->insert(before);
    else
        clist_store->append();
    write_row(idx, &qv_client_list[idx], true);
}

void qvwin_list_remove(int idx)
{
    if (!clist_store || idx < 0)
        return;
    Gtk::TreeModel::Path path;
    path.push_back(idx);
    if (const Gtk::TreeModel::iterator row = clist_store->get_iter(path))
        clist_store->erase(row);
}

void qvwin_list_mark(int idx)
{
    if (idx < 0 || idx >= static_cast<int>(memo.size()) || memo[idx].dirty)
        return;
    memo[idx].dirty = true;
    dirty_rows++;
    flush_schedule();
}

void qvwin_list_elapsed_tick()
{
    Gtk::TreeViewColumn *column = view_columns[QVWIN_COL_ELAPSED];
    if (column == nullptr || !column->get_visible())
        return;
    int idx = 0;
    for (auto row = clist_store->children().begin();
         row && idx < static_cast<int>(memo.size()) && idx <= qv_client_idx; ++row, ++idx) {
        cell_values cells;
        add_extra_cells(cells, memo[idx], idx, QVWIN_COL_ELAPSED, false);
        store_set_cells(row, cells);
    }
}

void qvwin_list_flush()
{
    flush_pending = false;
    if (flush_tick != 0 && clist != nullptr)
        clist->remove_tick_callback(flush_tick);
    flush_tick = 0;
    flush_fallback.disconnect();
    for (int i = 0; dirty_rows > 0 && i < static_cast<int>(memo.size()); i++) {
        if (!memo[i].dirty)
            continue;
        memo[i].dirty = false;
        dirty_rows--;
        if (i <= qv_client_idx)
            write_row(i, &qv_client_list[i], false);
    }
    dirty_rows = 0;
}

int qvwin_list_client_at(const Gtk::TreeModel::Path &view_path)
{
    if (!clist_sort || view_path.empty())
        return -1;
    const Gtk::TreeModel::iterator row = clist_sort->get_iter(view_path);
    if (!row)
        return -1;
    const unsigned serial = (*row)[clist_columns.serial];
    return qv_client_find_serial(serial);
}

int qvwin_list_selected()
{
    if (clist == nullptr)
        return -1;
    const Gtk::TreeModel::iterator row = clist->get_selection()->get_selected();
    if (!row)
        return -1;
    return qvwin_list_client_at(clist_sort->get_path(row));
}

void qvwin_list_select(int idx)
{
    if (clist == nullptr || idx < 0)
        return;
    Gtk::TreeModel::Path path;
    path.push_back(idx);
    const Gtk::TreeModel::Path shown = clist_filter->convert_child_path_to_path(path);
    if (shown.empty())
        return;
    const Gtk::TreeModel::Path view = clist_sort->convert_child_path_to_path(shown);
    if (view.empty())
        return;
    clist->set_cursor(view);
    clist->get_selection()->select(view);
}

void qvwin_list_internal::fleet_rows_changed(int computer)
{
    fleet_changes++;
    for (int i = 0; i < static_cast<int>(memo.size()) && i <= qv_client_idx; i++)
        if (computer <= 0 || qv_client_list[i].computer == computer)
            qvwin_list_mark(i);
}

void qvwin_list_internal::set_note(const Gtk::TreeModel::iterator &row, const Glib::ustring &text)
{
    cell_values cells;
    add_note_cells(cells, text);
    // A stall, a silence or a crash loop comes and goes with the note.
    const int idx = qv_client_find_serial((*row).get_value(clist_columns.serial));
    if (idx >= 0)
        g_value_set_int(cells.add(clist_columns.state_group), state_group(&qv_client_list[idx]));
    store_set_cells(row, cells);
}

Gtk::TreeView *qvwin_list_view()
{
    return clist;
}

Glib::RefPtr<Gtk::ListStore> qvwin_list_store()
{
    return clist_store;
}

const qvwin_columns &qvwin_list_columns()
{
    return clist_columns;
}
