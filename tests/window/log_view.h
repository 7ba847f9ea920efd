// Reading the log pane's rows as the view draws them: each row's cell gets
// its data from the view's own drawing function and is read back, once the
// entries kept since the last frame are in (as they are when a frame is drawn).
#ifndef QV_TESTS_LOG_VIEW_H
#define QV_TESTS_LOG_VIEW_H

#include <string>
#include <vector>

#include "window/logpane.h"

inline int log_rows()
{
    qvwin_log_flush();
    return static_cast<int>(qvwin_log_view()->get_model()->children().size());
}

// The cell of row i, given that row's data as for drawing it.
inline Gtk::CellRendererText *log_cell(int i)
{
    qvwin_log_flush();
    auto model = qvwin_log_view()->get_model();
    Gtk::TreeModel::Path path;
    path.push_back(i);
    Gtk::TreeViewColumn *column = qvwin_log_view()->get_column(0);
    column->cell_set_cell_data(model, model->get_iter(path), false, false);
    return static_cast<Gtk::CellRendererText *>(column->get_first_cell());
}

// The level's symbol drawn before row i (which is not part of its text).
inline std::string log_row_symbol(int i)
{
    gchar *symbol = nullptr;
    g_object_get(log_cell(i)->gobj(), "level-symbol", &symbol, nullptr);
    std::string out = symbol != nullptr ? symbol : "";
    g_free(symbol);
    return out;
}

inline std::string log_row(int i)
{
    return log_cell(i)->property_text().get_value();
}

// Every row's text, each ending with a line end, as the pane shows them.
inline std::string log_text()
{
    std::string out;
    for (int i = 0; i < log_rows(); i++)
        out += log_row(i) + "\n";
    return out;
}

// The text colour of row i as 16-bit components, {-1,-1,-1} when the row
// takes the theme's.
inline std::vector<int> log_row_colour(int i)
{
    Gtk::CellRendererText *cell = log_cell(i);
    if (!cell->property_foreground_set().get_value())
        return {-1, -1, -1};
    const Gdk::RGBA rgba = cell->property_foreground_rgba().get_value();
    return {rgba.get_red_u(), rgba.get_green_u(), rgba.get_blue_u()};
}

// The pieces of text drawn on a coloured ground, in the order of the view:
// every highlighted match, or (current) only the current one, which is the
// one drawn in white.
inline std::vector<std::string> log_highlights(bool current = false)
{
    std::vector<std::string> out;
    for (int i = 0; i < log_rows(); i++) {
        Gtk::CellRendererText *cell = log_cell(i);
        const std::string text = cell->property_text().get_value();
        Pango::AttrList attrs = cell->property_attributes().get_value();
        if (attrs.gobj() == nullptr)
            continue;
        GSList *list = pango_attr_list_get_attributes(attrs.gobj());
        std::vector<std::pair<guint, guint>> grounds;
        std::vector<guint> white;
        for (GSList *l = list; l != nullptr; l = l->next) {
            auto *attr = static_cast<PangoAttribute *>(l->data);
            if (attr->klass->type == PANGO_ATTR_BACKGROUND)
                grounds.emplace_back(attr->start_index, attr->end_index);
            else if (attr->klass->type == PANGO_ATTR_FOREGROUND &&
                     reinterpret_cast<PangoAttrColor *>(attr)->color.red == 0xffff)
                white.push_back(attr->start_index);
        }
        g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(pango_attribute_destroy));
        std::sort(grounds.begin(), grounds.end());
        for (const auto &[from, to] : grounds)
            if (!current || std::find(white.begin(), white.end(), from) != white.end())
                out.push_back(text.substr(from, to - from));
    }
    return out;
}

#endif
