// The list's columns: the order they are shown in, each as wide as its title
// and its widest value need in the user's font (or wider, as the run-control
// file has it), Complete drawn as a bar with its text, the texts of the
// columns shown only when chosen, and the pop-up menu of the column titles
// that chooses which columns are shown (remembered in the settings).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include "window/computers.h"
#include "window/list_internal.h"

using namespace qvwin_list_internal;

namespace qvwin_list_internal
{
Gtk::TreeViewColumn *view_columns[QVWIN_COLUMNS] = {};
} // namespace qvwin_list_internal

namespace
{

// Where the columns shown are remembered, as their names joined by commas.
const char *const settings_group = "list";
const char *const settings_columns = "columns";

// The columns before the Note, in the order the list shows them.
constexpr int shown_order[] = {QVWIN_COL_HOST,  QVWIN_COL_ACCOUNT,  QVWIN_COL_STATE,
                               QVWIN_COL_UNITS, QVWIN_COL_COMPLETE, QVWIN_COL_ELAPSED,
                               QVWIN_COL_CPU,   QVWIN_COL_MEMORY};

// Room a cell keeps around its text, beyond the text's own width.
constexpr int cell_slack = 12;

// A cell of the Complete column: its text over a bar of the percentage, as
// the theme draws a progress bar in a list. To the list and to a screen
// reader it is a text cell, whose text is read.
class progress_cell : public Gtk::CellRendererText
{
  public:
    progress_cell() : Glib::ObjectBase("qvwin_progress_cell") {}

    void set_percent(double percent)
    {
        bar.property_value() = static_cast<int>(std::lround(std::clamp(percent, 0.0, 100.0)));
    }

  protected:
    void render_vfunc(const Cairo::RefPtr<Cairo::Context> &cr, Gtk::Widget &widget,
                      const Gdk::Rectangle &background_area, const Gdk::Rectangle &cell_area,
                      Gtk::CellRendererState flags) override
    {
        bar.property_text() = property_text().get_value();
        bar.property_xpad() = property_xpad().get_value();
        bar.property_ypad() = property_ypad().get_value();
        bar.property_sensitive() = property_sensitive().get_value();
        bar.render(cr, widget, background_area, cell_area, flags);
    }

  private:
    Gtk::CellRendererProgress bar;
};

// Measures texts for the columns' widths; never drawn.
Gtk::CellRendererText *probe = nullptr;

// The width a text needs in a cell of the list, its padding and slack too.
int text_px(const Glib::ustring &text)
{
    probe->property_text() = text;
    int min = 0;
    int nat = 0;
    probe->get_preferred_width(*clist, min, nat);
    return nat + cell_slack;
}

// The width a column's title needs, with room for the sort's arrow.
int title_px(Gtk::TreeViewColumn *column)
{
    Gtk::Widget *button = column->get_button();
    if (button == nullptr)
        return 0;
    const bool indicator = column->get_sort_indicator();
    column->set_sort_indicator(true);
    int min = 0;
    int nat = 0;
    button->get_preferred_width(min, nat);
    column->set_sort_indicator(indicator);
    return nat;
}

// A number as the CPU column shows it: "97.5%".
std::string cpu_text(double percent)
{
    char buf[32];
    (void)snprintf(buf, sizeof buf, "%.1f%%", percent);
    return buf;
}

// Resident memory in KiB as the Memory column shows it: "12.3 MiB".
std::string memory_text(double kib)
{
    g_autofree char *text =
        g_format_size_full(static_cast<guint64>(kib) * 1024, G_FORMAT_SIZE_IEC_UNITS);
    return text;
}

// The widest text a column shows when its values are few or of one form;
// empty for those whose values are anything (host, account, note).
std::vector<std::string> widest_values(int col)
{
    switch (col) {
    case QVWIN_COL_STATE: {
        std::vector<std::string> names;
        names.reserve(QV_STATE_COUNT);
        for (int i = 0; i < QV_STATE_COUNT; i++)
            names.emplace_back(_(qv_state_list[i]));
        return names;
    }
    case QVWIN_COL_UNITS: return {"88888888"}; // a new row's count is cut to eight digits
    case QVWIN_COL_COMPLETE: return {"100.00%"};
    case QVWIN_COL_ELAPSED: return {qv_text_countdown((99LL * 3600) + (59LL * 60) + 59)};
    case QVWIN_COL_CPU: return {cpu_text(888.8)};
    case QVWIN_COL_MEMORY: return {memory_text(999.9 * 1024)};
    case QVWIN_COL_COMPUTER: {
        std::vector<std::string> labels;
        for (int i = 0; i <= qvwin_fleet_count(); i++)
            labels.push_back(qvwin_utf8(qvwin_fleet_label(i).c_str()).raw());
        return labels;
    }
    default: return {};
    }
}

// What column `col` needs: its title, its widest value, and the widest of
// the texts its rows hold now.
int column_need(int col)
{
    int need = title_px(view_columns[col]);
    for (const std::string &text : widest_values(col))
        need = std::max(need, text_px(text));
    if (col == QVWIN_COL_HOST || col == QVWIN_COL_ACCOUNT)
        for (const Gtk::TreeModel::Row &row : clist_store->children())
            need = std::max(need, text_px(row.get_value(clist_columns.text[col])));
    return need;
}

// Sizes every column but the Note (which follows its own texts): as wide as
// it needs, or as the run-control file says when that is wider.
void fit_columns()
{
    for (const int col : shown_order) {
        const char *key = list_columns[col].width;
        const int loaded = key != nullptr ? qvrc_layout(key) : 0;
        const int width = std::max(loaded, column_need(col));
        if (width != view_columns[col]->get_fixed_width())
            view_columns[col]->set_fixed_width(width);
    }
}

// Gives the Complete cell its row's text and percentage.
void complete_cell_data(Gtk::CellRenderer *cell, const Gtk::TreeModel::iterator &row)
{
    auto *bar = dynamic_cast<progress_cell *>(cell);
    if (bar == nullptr)
        return;
    bar->property_text() = (*row).get_value(clist_columns.text[QVWIN_COL_COMPLETE]);
    const double hundredths = (*row).get_value(clist_columns.complete);
    bar->set_percent(std::isnan(hundredths) ? 0.0 : hundredths / 100.0);
    bar->property_sensitive() = (*row).get_value(clist_columns.live);
}

// One column of the list, of fixed width; numbers are set to the right.
Gtk::TreeViewColumn *make_column(int col)
{
    Gtk::TreeViewColumn *column = nullptr;
    if (col == QVWIN_COL_COMPLETE) {
        auto *cell = Gtk::make_managed<progress_cell>();
        column = Gtk::make_managed<Gtk::TreeViewColumn>(_(list_columns[col].title), *cell);
        column->set_cell_data_func(*cell, sigc::ptr_fun(complete_cell_data));
    } else {
        column = Gtk::make_managed<Gtk::TreeViewColumn>(_(list_columns[col].title),
                                                        clist_columns.text[col]);
        // The last known state of a computer not connected is drawn greyed.
        for (Gtk::CellRenderer *cell : column->get_cells())
            column->add_attribute(cell->property_sensitive(), clist_columns.live);
    }
    if (list_columns[col].kind == KIND_NUMBER) {
        column->set_alignment(1.0);
        for (Gtk::CellRenderer *cell : column->get_cells())
            cell->property_xalign() = 1.0;
    }
    column->set_resizable(true);
    column->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
    return column;
}

// ---- which columns are shown

// The columns shown as the settings remember them, else as the table has it.
void load_shown(bool shown[QVWIN_COLUMNS])
{
    for (int i = 0; i < QVWIN_COLUMNS; i++)
        shown[i] = list_columns[i].shown;
    char *saved = qvsettings_get_string(settings_group, settings_columns);
    if (saved == nullptr)
        return;
    for (int i = 0; i < QVWIN_COLUMNS; i++)
        shown[i] = false;
    std::stringstream names(saved);
    g_free(saved);
    std::string name;
    while (std::getline(names, name, ','))
        for (int i = 0; i < QVWIN_COLUMNS; i++)
            if (name == list_columns[i].key)
                shown[i] = true;
    shown[QVWIN_COL_HOST] = true;
}

// Remembers the columns shown, in the order the list shows them.
void save_shown()
{
    std::string names;
    for (const int col : shown_order)
        if (view_columns[col]->get_visible())
            names += std::string(names.empty() ? "" : ",") + list_columns[col].key;
    if (view_columns[QVWIN_COL_NOTE]->get_visible())
        names += std::string(names.empty() ? "" : ",") + list_columns[QVWIN_COL_NOTE].key;
    qvsettings_set_string(settings_group, settings_columns, names.c_str());
}

// ---- the titles' menu

Gtk::Menu *columns_menu = nullptr;
Gtk::CheckMenuItem *column_items[QVWIN_COLUMNS] = {};
bool menu_updating = false; // the items are being set to the columns shown

void column_item_toggled(int col)
{
    if (!menu_updating)
        qvwin_list_show_column(col, column_items[col]->get_active());
}

// The menu: a check item per column the user may hide or show.
void build_columns_menu()
{
    columns_menu = Gtk::make_managed<Gtk::Menu>();
    auto add = [](int col) {
        auto *item = Gtk::make_managed<Gtk::CheckMenuItem>(_(list_columns[col].title));
        item->signal_toggled().connect(sigc::bind(sigc::ptr_fun(column_item_toggled), col));
        columns_menu->append(*item);
        column_items[col] = item;
    };
    for (const int col : shown_order)
        if (col != QVWIN_COL_HOST)
            add(col);
    add(QVWIN_COL_NOTE);
    columns_menu->show_all();
    columns_menu->attach_to_widget(*clist);
}

// Opens the titles' menu, its items showing the columns shown.
void columns_menu_popup(const GdkEvent *event)
{
    menu_updating = true;
    for (int i = 0; i < QVWIN_COLUMNS; i++)
        if (column_items[i] != nullptr)
            column_items[i]->set_active(view_columns[i]->get_visible());
    menu_updating = false;
    if (event != nullptr)
        columns_menu->popup_at_pointer(event);
    else
        columns_menu->popup_at_widget(clist, Gdk::GRAVITY_NORTH_WEST, Gdk::GRAVITY_NORTH_WEST,
                                      nullptr);
}

// A right click on a column title opens the menu.
bool title_pressed(GdkEventButton *event)
{
    if (event->type != GDK_BUTTON_PRESS || event->button != 3)
        return false;
    columns_menu_popup(reinterpret_cast<const GdkEvent *>(event));
    return true;
}

// The Menu key (or Shift+F10) on a title opens it too.
bool title_popup_menu()
{
    columns_menu_popup(nullptr);
    return true;
}

// The theme or the font changed: every column is measured again.
void list_style_updated()
{
    fit_columns();
}

} // namespace

void qvwin_list_internal::add_columns()
{
    probe = new Gtk::CellRendererText(); // lives as long as the list
    bool shown[QVWIN_COLUMNS];
    load_shown(shown);
    for (const int col : shown_order) {
        view_columns[col] = make_column(col);
        view_columns[col]->set_visible(shown[col]);
        clist->append_column(*view_columns[col]);
    }
    // Not in the list until computers are listed (computer_column_follow).
    view_columns[QVWIN_COL_COMPUTER] = make_column(QVWIN_COL_COMPUTER);
    view_columns[QVWIN_COL_COMPUTER]->set_visible(false);
    note_add_column();
    view_columns[QVWIN_COL_NOTE] = clist->get_columns().back();
    view_columns[QVWIN_COL_NOTE]->set_visible(shown[QVWIN_COL_NOTE]);
    fit_columns();
    // Every column is of fixed width and every row of one height: the list
    // can skip measuring each row.
    clist->set_fixed_height_mode(true);
    build_columns_menu();
    for (Gtk::TreeViewColumn *column : view_columns) {
        if (column->get_tree_view() == nullptr)
            continue; // connected as it is put in
        if (Gtk::Widget *title = column->get_button()) {
            title->signal_button_press_event().connect(sigc::ptr_fun(title_pressed), false);
            title->signal_popup_menu().connect(sigc::ptr_fun(title_popup_menu), false);
        }
    }
    clist->signal_style_updated().connect(sigc::ptr_fun(list_style_updated));
}

void qvwin_list_internal::computer_column_follow()
{
    Gtk::TreeViewColumn *column = view_columns[QVWIN_COL_COMPUTER];
    if (column == nullptr)
        return;
    const bool listed = qvwin_fleet_count() > 0;
    if (listed && column->get_tree_view() == nullptr) {
        // First, before Host: which computer a row is on reads first. Its
        // title sorts, and opens the titles' menu, as the others' do.
        clist->insert_column(*column, 0);
        column->set_clickable(true);
        column->signal_clicked().connect([] { title_clicked(QVWIN_COL_COMPUTER); });
        if (Gtk::Widget *title = column->get_button()) {
            title->signal_button_press_event().connect(sigc::ptr_fun(title_pressed), false);
            title->signal_popup_menu().connect(sigc::ptr_fun(title_popup_menu), false);
        }
    }
    if (column->get_visible() != listed)
        column->set_visible(listed);
    if (listed) {
        const int need = column_need(QVWIN_COL_COMPUTER);
        if (need != column->get_fixed_width())
            column->set_fixed_width(need);
    }
}

void qvwin_list_internal::text_width_check(int col, const Glib::ustring &text)
{
    if ((col != QVWIN_COL_HOST && col != QVWIN_COL_ACCOUNT) || view_columns[col] == nullptr ||
        text.empty())
        return;
    const int need = text_px(text);
    if (need > view_columns[col]->get_fixed_width())
        view_columns[col]->set_fixed_width(need);
}

std::string qvwin_list_internal::extra_text(int col, int idx, double *number)
{
    *number = NAN;
    const qv_client_t *c = qv_client_get(idx);
    if (c == nullptr)
        return {};
    switch (col) {
    case QVWIN_COL_ELAPSED: {
        double seconds = 0;
        if (qvhist_unit_elapsed(idx, &seconds) == 0)
            return {};
        *number = std::floor(seconds);
        return qv_text_countdown(static_cast<long long>(seconds));
    }
    case QVWIN_COL_CPU:
        if (c->cpu_pct < 0)
            return {};
        *number = std::round(static_cast<double>(c->cpu_pct) * 10.0) / 10.0;
        return cpu_text(*number);
    case QVWIN_COL_MEMORY:
        if (c->mem_kb < 0)
            return {};
        *number = c->mem_kb;
        return memory_text(*number);
    default: return {};
    }
}

Gtk::TreeViewColumn *qvwin_list_column(int column)
{
    return column >= 0 && column < QVWIN_COLUMNS ? view_columns[column] : nullptr;
}

void qvwin_list_show_column(int column, bool shown)
{
    if (column <= QVWIN_COL_HOST || column >= QVWIN_COLUMNS || view_columns[column] == nullptr)
        return;
    if (view_columns[column]->get_visible() != shown) {
        view_columns[column]->set_visible(shown);
        if (shown) // a title is measured as it is shown
            fit_columns();
        if (shown && column == QVWIN_COL_ELAPSED)
            qvwin_list_elapsed_tick();
    }
    save_shown();
}

Gtk::Menu *qvwin_list_columns_menu()
{
    return columns_menu;
}
