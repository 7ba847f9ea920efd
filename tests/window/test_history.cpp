// The work-unit history on the real widgets: the details window's history
// section (time left, periods, time per unit, the chart's data and drawing),
// the same section with history off, and the Statistics window (rows,
// sorting, CSV export read back).
#include "dialogs_fixture.h"
#include "history/hist_fixture.h"

using namespace hist_test;

namespace
{

auto *const env = ::testing::AddGlobalTestEnvironment(new dialogs_env);

class history : public dialogs_test
{
  protected:
    std::string dir;

    void SetUp() override
    {
        dialogs_test::SetUp();
        use_fake_clocks();
        setenv("TZ", "UTC", 1);
        tzset();
        dir = make_temp_dir();
        // These tests keep a history of their own, fed with lines and times
        // made up in this process; a view's history is the engine's, which
        // records its own clients on its own clocks.
        QVTEST_STANDALONE_ONLY("the history is the engine's in a view");
    }

    void TearDown() override
    {
        if (const qvwin_stats_view *v = qvwin_stats_current(); v->window != nullptr)
            find_button(v->window, "_Close")->clicked();
        dialogs_test::TearDown();
        qvhist_close();
        remove_tree(dir);
    }

    // Runs the main loop until the export under way has ended.
    static void wait_for_export()
    {
        const gint64 give_up = g_get_monotonic_time() + G_GINT64_CONSTANT(20) * G_USEC_PER_SEC;
        while (qvwin_stats_current()->export_job != 0 && g_get_monotonic_time() < give_up)
            Gtk::Main::iteration(true);
        EXPECT_EQ(qvwin_stats_current()->export_job, 0U);
    }

    // A client as the run-control file makes it, working.
    int working_client(const char *host)
    {
        int idx = make_client(host, (std::string("ssh -t ") + host + " setistart").c_str());
        qv_client_set_user_stopped(idx, 0);
        qv_client_set_state(idx, QV_STATE_WORKING);
        return idx;
    }

    // The value label that a name label of the history section labels.
    static std::string value_of(qv_expanded_widgets_t *w, const char *name)
    {
        auto *frame = find_frame(w->toplevel, "History");
        if (frame == nullptr)
            return "<no section>";
        auto *grid = dynamic_cast<Gtk::Grid *>(frame->get_child());
        for (int row = 0; row < 8; row++) {
            auto *n = dynamic_cast<Gtk::Label *>(grid->get_child_at(0, row));
            if (n != nullptr && n->get_text() == name)
                return dynamic_cast<Gtk::Label *>(grid->get_child_at(1, row))->get_text();
        }
        return "<no " + std::string(name) + ">";
    }

    static Gtk::Frame *find_frame(Gtk::Widget *top, const char *label)
    {
        std::vector<Gtk::Widget *> todo{top}; // depth first, children in order
        while (!todo.empty()) {
            Gtk::Widget *w = todo.back();
            todo.pop_back();
            if (auto *f = dynamic_cast<Gtk::Frame *>(w); f != nullptr && f->get_label() == label)
                return f;
            if (auto *c = dynamic_cast<Gtk::Container *>(w)) {
                const std::vector<Gtk::Widget *> children = c->get_children();
                todo.insert(todo.end(), children.rbegin(), children.rend());
            }
        }
        return nullptr;
    }

    static Gtk::DrawingArea *chart_of(qv_expanded_widgets_t *w)
    {
        auto *grid = dynamic_cast<Gtk::Grid *>(find_frame(w->toplevel, "History")->get_child());
        return dynamic_cast<Gtk::DrawingArea *>(grid->get_child_at(0, 5));
    }

    // How many pixels of one column of the chart, drawn on an image, differ
    // from the background: a bar shows there or not.
    static int inked_pixels(Gtk::DrawingArea *chart, double at_fraction)
    {
        const int width = chart->get_allocated_width();
        const int height = chart->get_allocated_height();
        auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
        auto cr = Cairo::Context::create(surface);
        gtk_widget_draw(GTK_WIDGET(chart->gobj()), cr->cobj());
        surface->flush();
        const auto x = static_cast<ptrdiff_t>(4 + (width - 8) * at_fraction);
        int inked = 0;
        for (ptrdiff_t y = 20; y < height - 20; y++) {
            const unsigned char *p = surface->get_data() + y * surface->get_stride() + x * 4;
            inked += p[3] != 0; // anything drawn at all
        }
        return inked;
    }
};

TEST_F(history, DetailsSectionShowsTheUnitsAndTheTimeLeft)
{
    ASSERT_EQ(qvhist_open((dir + "/history.db").c_str()), QV_RC_OK);
    int idx = working_client("alpha");
    whole_unit(idx, 1); // 607 s
    whole_unit(idx, 2);
    expand_button_callback(nullptr, idx);
    qv_expanded_widgets_t *w = qvwin_expanded(idx);
    ASSERT_NE(w, nullptr);
    drain_events();

    EXPECT_EQ(value_of(w, "Current unit:"), "none in progress");
    EXPECT_EQ(value_of(w, "Last 24 hours:"), "2 units");
    EXPECT_EQ(value_of(w, "Last 7 days:"), "2 units");
    EXPECT_EQ(value_of(w, "Last 30 days:"), "2 units");
    EXPECT_EQ(value_of(w, "Time per unit:"), "10 min");

    // A new unit: the time left follows every progress line.
    feed(idx, unit_start());
    EXPECT_EQ(value_of(w, "Current unit:"), "0% · about 10 min left");
    feed(idx, progress(0, 40, 4), 60);
    EXPECT_EQ(value_of(w, "Current unit:"), "40% · about 6 min left");
    feed(idx, progress(40, 100, 6), 60);
    feed(idx, unit_end(3, 1));
    EXPECT_EQ(value_of(w, "Last 24 hours:"), "3 units");

    // The chart: its data in words, and the bar of today drawn, none a month ago.
    Gtk::DrawingArea *chart = chart_of(w);
    ASSERT_NE(chart, nullptr);
    auto acc = chart->get_accessible();
    EXPECT_EQ(acc->get_name(), "Units per day, last 30 days");
    EXPECT_EQ(acc->get_role(), Atk::ROLE_CHART);
    std::string zeros;
    for (int k = 0; k < QVHIST_DAYS - 1; k++)
        zeros += "0, ";
    EXPECT_EQ(acc->get_description(), "Units finished per day over the last 30 days, oldest "
                                      "first: " +
                                          zeros + "3. Today 3, in all 3, most in one day 3.");
    drain_events();
    EXPECT_GT(inked_pixels(chart, 0.99), 20);
    EXPECT_EQ(inked_pixels(chart, 0.01), 0);
}

TEST_F(history, DetailsSectionSaysWhenHistoryIsOff)
{
    std::string blocked = dir + "/file";
    std::ofstream(blocked) << "a file where the folder should be";
    EXPECT_EQ(qvhist_open((blocked + "/history.db").c_str()), QV_RC_NO_HISTORY);
    int idx = working_client("alpha");
    expand_button_callback(nullptr, idx);
    qv_expanded_widgets_t *w = qvwin_expanded(idx);
    feed(idx, unit_start());
    feed(idx, progress(0, 50, 5), 60);
    // The time left needs no database.
    EXPECT_EQ(value_of(w, "Current unit:"), "50% · about 5 min left");
    EXPECT_EQ(value_of(w, "Last 24 hours:"), "0 units");
    bool said = false;
    for (Gtk::Widget *child :
         dynamic_cast<Gtk::Grid *>(find_frame(w->toplevel, "History")->get_child())->get_children())
        if (auto *l = dynamic_cast<Gtk::Label *>(child))
            said = said || l->get_text().find("Work-unit history is off: cannot create the "
                                              "folder") == 0;
    EXPECT_TRUE(said);
}

// A file another program holds when the program starts: the section says
// recording waits; once the lock is gone the figures come, and the words go.
TEST_F(history, DetailsSectionSaysWhileTheFileIsLocked)
{
    const std::string db = dir + "/history.db";
    ASSERT_EQ(qvhist_open(db.c_str()), QV_RC_OK);
    int idx = working_client("alpha");
    whole_unit(idx, 1);
    qvhist_close();
    sqlite3 *locker = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &locker), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(locker,
                           "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;"
                           " UPDATE clients SET hostname = hostname;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(qvhist_open(db.c_str()), QV_RC_OK);
    expand_button_callback(nullptr, idx);
    qv_expanded_widgets_t *w = qvwin_expanded(idx);
    auto state_line = [&]() {
        auto *grid = dynamic_cast<Gtk::Grid *>(find_frame(w->toplevel, "History")->get_child());
        auto *l = dynamic_cast<Gtk::Label *>(grid->get_child_at(0, 6));
        return l->get_visible() ? std::string(l->get_text()) : std::string();
    };
    EXPECT_EQ(state_line().rfind("Recording waits for a lock on the history file", 0), 0U)
        << state_line();
    EXPECT_EQ(value_of(w, "Last 24 hours:"), "0 units");
    whole_unit(idx, 2); // kept meanwhile
    sqlite3_exec(locker, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(locker);
    EXPECT_EQ(qvhist_flush(), 0);
    qvwin_history_refresh(w->history, idx);
    EXPECT_EQ(state_line(), "");
    EXPECT_EQ(value_of(w, "Last 24 hours:"), "2 units");
}

TEST_F(history, StatisticsWindowRowsSortingAndExport)
{
    ASSERT_EQ(qvhist_open((dir + "/history.db").c_str()), QV_RC_OK);
    int a = working_client("alpha");
    int b = working_client("beta");
    int c = working_client("gamma");
    for (int n = 1; n <= 3; n++)
        whole_unit(b, n, 30); // beta: 3 fast units
    whole_unit(a, 10, 90);    // alpha: 1 slow unit
    (void)c;                  // gamma: nothing yet
    stats_button_callback();
    const qvwin_stats_view *v = qvwin_stats_current();
    ASSERT_NE(v->window, nullptr);
    EXPECT_EQ(v->window->get_title(), "quorvane statistics");
    drain_events();

    // Reads the shown texts of every row, in the order shown.
    auto shown = [v]() {
        std::vector<std::string> out;
        auto model = v->view->get_model();
        for (auto row = model->children().begin(); row; ++row) {
            std::string line;
            for (int col = 0; col < 7; col++) {
                auto *column = v->view->get_column(col);
                column->cell_set_cell_data(model, row, false, false);
                auto *cell = dynamic_cast<Gtk::CellRendererText *>(column->get_first_cell());
                line += (col ? "|" : "") + std::string(cell->property_text().get_value());
            }
            out.push_back(line);
        }
        return out;
    };
    std::vector<std::string> rows = shown();
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0], "alpha|1|1.0|15 min|2026-12-10 12:30|10|25.0");
    EXPECT_EQ(rows[1], "beta|3|3.0|5 min|2026-12-10 12:15|3|7.5");
    EXPECT_EQ(rows[2], "gamma|0|\u2014|\u2014|\u2014|\u2014|\u2014");

    // Sorting: by units in 7 days, then the other way, then by time per unit.
    auto hosts = [&]() {
        std::string out;
        for (const auto &r : shown())
            out += r.substr(0, r.find('|')) + " ";
        return out;
    };
    v->view->get_column(1)->clicked();
    EXPECT_EQ(hosts(), "gamma alpha beta ");
    v->view->get_column(1)->clicked();
    EXPECT_EQ(hosts(), "beta alpha gamma ");
    v->view->get_column(3)->clicked();
    EXPECT_EQ(hosts(), "gamma beta alpha ");

    // A new unit shows at the next refresh, in the chosen order.
    whole_unit(c, 1, 1);
    qvwin_stats_refresh(false);
    EXPECT_EQ(shown()[0], "gamma|1|1.0|17 s|2026-12-10 12:31|1|2.5");

    // Export CSV: written off the main loop, its progress shown meanwhile;
    // read back; the window says where.
    std::string csv = dir + "/out.csv";
    EXPECT_EQ(qvwin_stats_export(csv.c_str()), QV_RC_OK);
    EXPECT_TRUE(v->export_progress->get_visible());
    EXPECT_TRUE(v->export_cancel->get_visible());
    wait_for_export();
    EXPECT_FALSE(v->export_progress->get_visible());
    EXPECT_EQ(v->status->get_text(), "Exported to " + csv);
    std::ifstream in(csv);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    // Three titled tables with a blank line between each; no exits yet.
    ASSERT_EQ(lines.size(), 2U + 3 + 3 + 5 + 3U);
    EXPECT_EQ(lines[2].rfind("alpha,ssh -t alpha setistart,1,1.00,907,2026-12-10 12:30:", 0), 0U)
        << lines[2];
    EXPECT_EQ(lines[6], "Work units\r");
    EXPECT_EQ(lines[14], "Exits\r");

    // A file that cannot be made: said in the window at once, nothing else.
    EXPECT_EQ(qvwin_stats_export((dir + "/no/folder/out.csv").c_str()), 1U);
    EXPECT_EQ(v->status->get_text().find("Could not export to " + dir + "/no/folder/out.csv: "),
              0U);
    EXPECT_FALSE(v->export_progress->get_visible());
    // The history file and its size under the table.
    EXPECT_EQ(v->size->get_text().find("History file: " + dir + "/history.db, "), 0U);
    EXPECT_NE(std::string(v->size->get_text()).find(" kB"), std::string::npos)
        << v->size->get_text();
}

// While units finish, the rows are updated where they are: the selected
// client stays selected, the table stays where it was scrolled to, and no
// row is taken out and put back. Clients added and removed come and go.
TEST_F(history, StatisticsRowsUpdateInPlace)
{
    ASSERT_EQ(qvhist_open((dir + "/history.db").c_str()), QV_RC_OK);
    std::vector<int> clients;
    clients.reserve(40);
    for (int i = 0; i < 40; i++)
        clients.push_back(working_client(("host" + std::to_string(100 + i)).c_str()));
    whole_unit(clients[30], 1, 5);
    stats_button_callback();
    const qvwin_stats_view *v = qvwin_stats_current();
    drain_events();
    auto model = v->view->get_model();
    auto serial_at = [&](int row) {
        unsigned serial = 0;
        model->children()[row]->get_value(12, serial);
        return serial;
    };
    const unsigned chosen = qv_client_list[clients[30]].serial;
    ASSERT_EQ(serial_at(30), chosen);
    v->view->get_selection()->select(Gtk::TreeModel::Path(std::to_string(30)));
    auto adj = v->view->get_vadjustment();
    ASSERT_GT(adj->get_upper(), adj->get_page_size()); // the table scrolls
    adj->set_value((adj->get_upper() - adj->get_page_size()) / 2);
    drain_events();
    const double scrolled = adj->get_value();
    ASSERT_GT(scrolled, 0);
    int deleted = 0;
    int inserted = 0;
    model->signal_row_deleted().connect([&](const Gtk::TreeModel::Path &) { deleted++; });
    model->signal_row_inserted().connect(
        [&](const Gtk::TreeModel::Path &, const Gtk::TreeModel::iterator &) { inserted++; });

    for (int n = 2; n <= 4; n++) {
        whole_unit(clients[30], n, 5);
        whole_unit(clients[5], n, 5);
        qvwin_stats_refresh(false);
        drain_events();
    }
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(inserted, 0);
    auto selected = v->view->get_selection()->get_selected();
    ASSERT_TRUE(selected);
    unsigned serial = 0;
    selected->get_value(12, serial);
    EXPECT_EQ(serial, chosen);
    EXPECT_EQ(adj->get_value(), scrolled);
    int units_7d = 0;
    selected->get_value(1, units_7d);
    EXPECT_EQ(units_7d, 4);

    // A client removed takes its row along, one added gets a new one.
    qvtest::remove_client(clients[0]);
    int added = working_client("newcomer");
    qvwin_stats_refresh(true);
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(inserted, 1);
    EXPECT_EQ(static_cast<int>(model->children().size()), 40);
    EXPECT_EQ(serial_at(39), qv_client_list[added].serial);
}

// Cancel stops an export under way: the file is not made, the window says so.
TEST_F(history, ExportCanBeCancelled)
{
    ASSERT_EQ(qvhist_open((dir + "/history.db").c_str()), QV_RC_OK);
    int a = working_client("alpha");
    whole_unit(a, 1, 5);
    stats_button_callback();
    const qvwin_stats_view *v = qvwin_stats_current();
    // Enough units that the export is still under way when Cancel is clicked.
    ASSERT_TRUE(db_exec(dir + "/history.db",
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                        " WHERE i < 300000) INSERT INTO units(client, started, finished, ended,"
                        " source) SELECT 1, i, i + 600, 'done', 'Arecibo Radio Observatory'"
                        " FROM n"));
    const std::string csv = dir + "/out.csv";
    ASSERT_EQ(qvwin_stats_export(csv.c_str()), QV_RC_OK);
    find_button(v->window, "Cancel export")->clicked();
    wait_for_export();
    EXPECT_EQ(v->status->get_text(), "Export to " + csv + " cancelled: the file was not written");
    EXPECT_FALSE(g_file_test(csv.c_str(), G_FILE_TEST_EXISTS));
    // Nor anything beside it.
    GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
    for (const char *name = nullptr; (name = g_dir_read_name(d)) != nullptr;)
        EXPECT_EQ(std::string(name).rfind("out.csv", 0), std::string::npos) << name;
    g_dir_close(d);
}

} // namespace
