// The Preferences window on its real widgets: made from the table of
// settings, every setting offered with its title, its default and its
// explanation; a change applies at once and is written a moment later; the
// settings that have a control in the main window too keep both in step.
#include <string>
#include <vector>

#include "dialogs_fixture.h"

namespace
{

auto *const env = ::testing::AddGlobalTestEnvironment(new dialogs_env);

// Every widget below `top`, `top` included (walked without recursion).
std::vector<Gtk::Widget *> widgets_of(Gtk::Widget *top)
{
    std::vector<Gtk::Widget *> out;
    std::vector<Gtk::Widget *> todo = {top};
    while (!todo.empty()) {
        Gtk::Widget *w = todo.back();
        todo.pop_back();
        out.push_back(w);
        if (auto *c = dynamic_cast<Gtk::Container *>(w)) {
            const std::vector<Gtk::Widget *> children = c->get_children();
            todo.insert(todo.end(), children.rbegin(), children.rend()); // first child next
        }
    }
    return out;
}

// The texts of every label below `top`.
std::vector<std::string> label_texts(Gtk::Widget *top)
{
    std::vector<std::string> out;
    for (Gtk::Widget *w : widgets_of(top))
        if (auto *l = dynamic_cast<Gtk::Label *>(w))
            out.emplace_back(l->get_text());
    return out;
}

// The control whose accessible name is `name` in the Preferences window.
template <typename W>
W *control(const char *name)
{
    for (Gtk::Widget *w : widgets_of(qvwin_prefs_window()))
        if (auto *c = dynamic_cast<W *>(w); c != nullptr && c->get_accessible()->get_name() == name)
            return c;
    return nullptr;
}

bool contains(const std::vector<std::string> &texts, const std::string &text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// How many times this process writes the settings file for one flush of a
// changed engine setting: standalone it is the engine and writes it; a view
// hands the change to the engine, which writes its own file.
int engine_setting_writes()
{
    return qvtest::in_view() ? 0 : 1;
}

class prefs_window : public dialogs_test
{
  protected:
    void SetUp() override
    {
        dialogs_test::SetUp();
        qvwin_prefs_show();
        drain_events();
    }
    void TearDown() override
    {
        qvwin_prefs_window()->hide();
        dialogs_test::TearDown();
    }
};

// Each setting the table offers is there, in the table's order, with its
// explanation and default; the ones set elsewhere (the list's sort) are not.
TEST_F(prefs_window, OffersEverySettingWithItsDefaultAndExplanation)
{
    Gtk::Window *w = qvwin_prefs_window();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->get_visible());
    EXPECT_EQ(w->get_title(), "Preferences");
    const std::vector<std::string> texts = label_texts(w);
    // Where a label is in the grid: its row.
    auto row_of = [w](const char *text) {
        for (Gtk::Widget *x : widgets_of(w))
            if (auto *l = dynamic_cast<Gtk::Label *>(x); l != nullptr && l->get_text() == text) {
                int top = -1;
                gtk_container_child_get(GTK_CONTAINER(l->get_parent()->gobj()),
                                        GTK_WIDGET(l->gobj()), "top-attach", &top, nullptr);
                return top;
            }
        return -1;
    };
    int n = 0;
    const qvsettings_def *table = qvsettings_table(&n);
    int last = -1;
    for (int i = 0; i < n; i++) {
        const qvsettings_def &d = table[i];
        SCOPED_TRACE(d.key);
        const int row = row_of(d.title);
        if (!d.shown) {
            EXPECT_EQ(row, -1);
            continue;
        }
        EXPECT_GT(row, last) << "out of the table's order";
        last = row;
        const auto about = std::find_if(texts.begin(), texts.end(), [&d](const std::string &t) {
            return t.rfind(std::string(d.explanation) + ". Default: ", 0) == 0;
        });
        ASSERT_NE(about, texts.end());
        EXPECT_EQ(row_of(about->c_str()), row + 1) << "under its title";
        EXPECT_NE(control<Gtk::Widget>(d.title), nullptr);
    }
    EXPECT_TRUE(contains(texts, "Restarts"));
    EXPECT_TRUE(contains(texts, "A running client that prints nothing for this long is flagged and "
                                "the desktop told. Default: 30 minutes."));
    EXPECT_TRUE(contains(texts, "Which messages the log pane shows; all of them are kept "
                                "whatever it shows. Default: All messages."));
}

// A change applies at once and is written once the changes pause; a setting
// with a control of its own in the main window moves both, whichever moved.
TEST_F(prefs_window, ChangesApplyAtOnceAndKeepTheMainWindowInStep)
{
    auto *loop = control<Gtk::SpinButton>("Crash loop after");
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(loop->get_value_as_int(), qvsettings_int("restart", "loop-crashes"));
    const int writes = qvsettings_writes();
    loop->set_value(7);
    EXPECT_EQ(qvsettings_int("restart", "loop-crashes"), 7);
    loop->set_value(8);
    loop->set_value(999); // beyond the table's range: held to it
    EXPECT_EQ(qvsettings_int("restart", "loop-crashes"), 50);
    EXPECT_EQ(qvsettings_writes(), writes) << "written inside the handler";
    EXPECT_EQ(qvsettings_flush(), QV_RC_OK);
    EXPECT_EQ(qvsettings_writes(), writes + engine_setting_writes());

    Gtk::CheckButton *main_switch = nullptr;
    for (Gtk::Widget *w : widgets_of(qvwin_main_window()))
        if (auto *c = dynamic_cast<Gtk::CheckButton *>(w);
            c != nullptr && c->get_label() == "Desktop notifications")
            main_switch = c;
    ASSERT_NE(main_switch, nullptr);
    auto *notify = control<Gtk::Switch>("Desktop notifications");
    ASSERT_NE(notify, nullptr);
    notify->set_active(false);
    EXPECT_EQ(qvnotify_enabled(), 0);
    EXPECT_FALSE(main_switch->get_active());
    main_switch->set_active(true);
    EXPECT_EQ(qvnotify_enabled(), 1);
    EXPECT_TRUE(notify->get_active());

    auto *times = control<Gtk::Switch>("Times in the log");
    ASSERT_NE(times, nullptr);
    times->set_active(false);
    EXPECT_FALSE(qvwin_log_controls().times->get_active());
    qvwin_log_controls().times->set_active(true);
    EXPECT_TRUE(times->get_active());

    auto *level = control<Gtk::ComboBoxText>("Log shows");
    ASSERT_NE(level, nullptr);
    level->set_active(2);
    EXPECT_EQ(qvsettings_text("log", "level"), "errors");
    EXPECT_EQ(qvwin_log_controls().level->get_active_row_number(), 2);
    qvwin_log_controls().level->set_active(0);
    EXPECT_EQ(level->get_active_row_number(), 0);

    loop->set_value(5);
    qvsettings_flush();
}

// A value the setting's reader would refuse is not taken: nothing is kept
// and the control shows the value kept again; a valid one is taken.
TEST_F(prefs_window, ARefusedValueShowsTheKeptOneAgain)
{
    auto *from = control<Gtk::Entry>("From");
    ASSERT_NE(from, nullptr);
    ASSERT_EQ(from->get_text(), "18:00");
    for (const char *bad : {"25:61", "6 pm", ""}) {
        from->set_text(bad);
        from->activate();
        EXPECT_EQ(from->get_text(), "18:00") << bad;
        gchar *kept = qvsettings_get_string("computing", "hours-from");
        EXPECT_EQ(kept, nullptr) << bad;
        g_free(kept);
    }
    from->set_text("21:15");
    from->activate();
    EXPECT_EQ(qvsettings_text("computing", "hours-from"), "21:15");
    EXPECT_EQ(from->get_text(), "21:15");
    qvsettings_remove("computing", "hours-from");
    qvsettings_flush();
}

} // namespace
