// The client details window on its real widgets: its labels at opening and
// after refreshes, the progress bar, the title cut, and a window that stays
// with its own client when the user closes it or removals move the client.
#include "dialogs_fixture.h"

namespace
{

// GoogleTest takes ownership of the registered environment, so nothing here deletes it. The
// initializer runs before main, which gets the environment registered before the tests start.
auto *const env = ::testing::AddGlobalTestEnvironment(new dialogs_env);

class details : public dialogs_test
{
  protected:
    // Opens the window through the same callback the list's button uses, then looks it up by
    // client index. The check is an EXPECT because the ASSERT macros need a function that returns
    // void.
    static qv_expanded_widgets_t *expand(int idx)
    {
        expand_button_callback(nullptr, idx);
        qv_expanded_widgets_t *w = qvwin_expanded(idx);
        EXPECT_NE(w, nullptr);
        return w;
    }
    // The text of the label at a cell of the window's table.
    static std::string cell(qv_expanded_widgets_t *w, int col, int row)
    {
        // The casts mirror the window's layout: the toplevel holds one box, and the table is the
        // first child packed into it. A change to that nesting has to be followed here.
        auto *box = dynamic_cast<Gtk::Box *>(w->toplevel->get_child());
        auto *grid = dynamic_cast<Gtk::Grid *>(box->get_children().front());
        auto *label = dynamic_cast<Gtk::Label *>(grid->get_child_at(col, row));
        return label ? std::string(label->get_text()) : std::string("<none>");
    }
};

TEST_F(details, OpensWithEmptyTextsAndZeroes)
{
    int idx = make_client("fresh");
    qv_expanded_widgets_t *w = expand(idx);
    EXPECT_EQ(w->toplevel->get_title(), "quorvane client: fresh");
    EXPECT_EQ(w->hostname->get_text(), "fresh");
    for (Gtk::Label *l :
         {w->source, w->platform, w->recdate, w->version, w->coords, w->task, w->basefreq})
        EXPECT_EQ(l->get_text(), "");
    EXPECT_EQ(w->dop_shift_rt->get_text(), "0.000000");
    EXPECT_EQ(w->last_shift->get_text(), "0.000000 Hz/s");
    EXPECT_EQ(w->fft_len->get_text(), "0");
    EXPECT_EQ(w->progress->get_fraction(), 0.0);
    EXPECT_TRUE(w->progress->get_show_text());
    EXPECT_EQ(w->progress->get_text(), "0% complete");
    // The serial ties the window to its client, since a client's index drops when an earlier one
    // is removed.
    EXPECT_EQ(w->serial, qv_client_get(idx)->serial);
    EXPECT_EQ(visible_windows("quorvane client: fresh"), 1);
}

TEST_F(details, LabelsSitInTheirCells)
{
    qv_expanded_widgets_t *w = expand(make_client("cells"));
    // Names stand in columns 0 and 3. The hostname's value follows in column 1, while the Doppler
    // rate and FFT length values of rows 5 and 7 stand in column 3.
    const struct {
        int col, row;
        const char *text;
    } names[] = {
        {0, 0, "Hostname:"},
        {1, 0, "cells"},
        {3, 0, "Source:"},
        {0, 1, "Platform:"},
        {3, 1, "Date Recorded:"},
        {0, 2, "Version:"},
        {3, 2, "Coordinates:"},
        {0, 4, "Task:"},
        {0, 5, "Doppler shift rate:"},
        {3, 5, "0.000000"},
        {0, 6, "Last shift:"},
        {0, 7, "FFT length:"},
        {3, 7, "0"},
        {0, 8, "Base frequency:"},
    };
    for (const auto &n : names)
        EXPECT_EQ(cell(w, n.col, n.row), n.text) << n.col << "," << n.row;
}

TEST_F(details, RefreshShowsEveryValueAndTheTask)
{
    int idx = make_client("busy");
    // Set while no window exists, so the label can get this text only from a later refresh.
    qv_client_set_task(idx, "reported before opening");
    qv_expanded_widgets_t *w = expand(idx);
    EXPECT_EQ(w->task->get_text(), "") << "the task waits for the first refresh";

    // Any setter that refreshes the window will do here: changing the coordinates also brings in
    // the task stored earlier.
    qv_client_set_coords(idx, "12h 34m, +56 7'");
    EXPECT_EQ(w->coords->get_text(), "12h 34m, +56 7'");
    EXPECT_EQ(w->task->get_text(), "reported before opening");

    qv_client_set_source(idx, "Arecibo");
    qv_client_set_platform(idx, "x86_64-linux");
    qv_client_set_recdate(idx, "2026 Dec 15");
    qv_client_set_version(idx, "3.08");
    qv_client_set_basefreq(idx, "1.418 GHz");
    // 1.5 and -0.25 are exact in binary, so the six printed decimals carry no rounding.
    qv_client_set_dop_shift_rt(idx, 1.5F);
    qv_client_set_last_shift(idx, -0.25F);
    qv_client_set_fft_len(idx, 8192);
    // A new hostname has to reach two places, the label and the window's title.
    qv_client_set_hostname(idx, "renamed");
    EXPECT_EQ(w->source->get_text(), "Arecibo");
    EXPECT_EQ(w->platform->get_text(), "x86_64-linux");
    EXPECT_EQ(w->recdate->get_text(), "2026 Dec 15");
    EXPECT_EQ(w->version->get_text(), "3.08");
    EXPECT_EQ(w->basefreq->get_text(), "1.418 GHz");
    EXPECT_EQ(w->dop_shift_rt->get_text(), "1.500000");
    EXPECT_EQ(w->last_shift->get_text(), "-0.250000 Hz/s");
    EXPECT_EQ(w->fft_len->get_text(), "8192");
    EXPECT_EQ(w->hostname->get_text(), "renamed");
    EXPECT_EQ(w->toplevel->get_title(), "quorvane client: renamed");
    EXPECT_EQ(qvwin_details_change(idx), QV_RC_OK);
}

TEST_F(details, ProgressBarFollowsTheCompletedPercentage)
{
    int idx = make_client("bar");
    qv_expanded_widgets_t *w = expand(idx);
    // The cases run in order on one client, and a refused value must leave the previous one
    // standing. 150 and -1 therefore both still show the 37.4 set before them, so reordering the
    // rows changes what they expect.
    const struct {
        float completed;
        double fraction;
        const char *text;
    } cases[] = {
        {50.0F, 0.5, "50% complete"},   {100.0F, 1.0, "100% complete"},
        {37.4F, 0.374, "37% complete"}, {150.0F, 0.374, "37% complete"}, // refused: unchanged
        {-1.0F, 0.374, "37% complete"}, {0.0F, 0.0, "0% complete"},
    };
    for (const auto &t : cases) {
        qv_client_set_completed(idx, t.completed);
        // 37.4F is not exact in binary, so its fraction is compared within a tolerance, while the
        // text must match exactly.
        EXPECT_NEAR(w->progress->get_fraction(), t.fraction, 1e-6) << t.completed;
        EXPECT_EQ(w->progress->get_text(), t.text) << t.completed;
    }
    // A window opened on a half-done unit starts half full.
    qv_client_set_completed(idx, 50.0F);
    // This client gets its percentage before its window exists, so the opening itself has to fill
    // the bar, without a later refresh.
    int other = make_client("other");
    qv_client_set_completed(other, 50.0F);
    EXPECT_EQ(expand(other)->progress->get_fraction(), 0.5);
}

TEST_F(details, TitleKeepsAtMost59BytesOfValidText)
{
    const std::string host70(70, 'h');
    EXPECT_EQ(qvwin_details_title(host70.c_str()), "quorvane client: " + std::string(59, 'h'));

    std::string accents; // 30 two-byte characters: byte 59 starts the 30th
    for (int i = 0; i < 30; i++)
        accents += "\xc3\xa9";
    Glib::ustring t = qvwin_details_title(accents.c_str());
    EXPECT_TRUE(t.validate());
    // The prefix takes 17 bytes. Of the 60 bytes of accents 59 would fit, but that cut would split
    // the 30th character, so 29 whole ones remain: 58 bytes, 75 in all.
    EXPECT_EQ(t.bytes(), 17U + 58U);

    Glib::ustring bad = qvwin_details_title("bad\xff\xfe");
    EXPECT_TRUE(bad.validate());
    // substr counts characters: 17 of prefix and the 3 of "bad". What replaces the invalid bytes
    // is left open.
    EXPECT_EQ(bad.substr(0, 20), "quorvane client: bad");
    EXPECT_EQ(qvwin_details_title(nullptr), "quorvane client: ");

    // The same cut is checked on a real window, not just on the function that builds the title.
    int idx = make_client(host70.c_str());
    EXPECT_EQ(expand(idx)->toplevel->get_title(), "quorvane client: " + std::string(59, 'h'));
}

TEST_F(details, OutsideTextReachesTheLabelsAsValidPlainText)
{
    int idx = make_client("<b>bold</b>");
    qv_expanded_widgets_t *w = expand(idx);
    // The byte c3 opens a two-byte UTF-8 character, but "(" cannot continue one, so the text is
    // invalid in its middle.
    qv_client_set_platform(idx, "bad\xc3(bytes");
    EXPECT_EQ(w->hostname->get_text(), "<b>bold</b>") << "shown as typed, not as markup";
    EXPECT_FALSE(w->hostname->get_use_markup());
    EXPECT_TRUE(w->platform->get_text().validate());
    EXPECT_EQ(w->platform->get_text().substr(0, 3), "bad");
}

TEST_F(details, RefreshResults)
{
    int idx = make_client("closed");
    EXPECT_EQ(qvwin_details_change(idx), QV_RC_NOT_EXPANDED);
    // Capturing starts before both calls with the bad index, so the expected message is searched
    // for in the output instead of compared with the whole of it.
    reports r;
    EXPECT_EQ(qvwin_details_change(7), QV_RC_BAD_INDEX);
    expand_button_callback(nullptr, 7);
    std::string out = r.take();
    EXPECT_NE(out.find("expand_button_callback() got request for invalid client (7)\n"),
              std::string::npos)
        << out;
}

TEST_F(details, ClosingAndExpandingAgainOpensAFreshWindow)
{
    int idx = make_client("again");
    qv_expanded_widgets_t *w = expand(idx);
    expand_button_callback(nullptr, idx); // already open: the same window
    EXPECT_EQ(qvwin_expanded(idx), w);
    EXPECT_EQ(visible_windows("quorvane client: again"), 1);

    w->toplevel->close(); // the window manager's close
    // GTK delivers the close from the main loop, so the window is still registered until the
    // pending events have run.
    drain_events();
    EXPECT_EQ(qvwin_expanded(idx), nullptr);
    EXPECT_EQ(visible_windows("quorvane client: again"), 0);
    EXPECT_EQ(qvwin_details_change(idx), QV_RC_NOT_EXPANDED);

    // Changed while no window is open: the next one must read the client's current values when it
    // is built.
    qv_client_set_fft_len(idx, 64);
    // The pointer has to be fetched again, as the earlier one belonged to the closed window.
    w = expand(idx);
    EXPECT_EQ(w->fft_len->get_text(), "64");
    EXPECT_EQ(visible_windows("quorvane client: again"), 1);
}

TEST_F(details, RemovingTheClientClosesItsWindow)
{
    // A second client stays in the table, so the removal does not leave it empty.
    make_client("keep");
    int idx = make_client("gone");
    expand(idx);
    qvtest::remove_client(idx);
    drain_events();
    EXPECT_EQ(visible_windows("quorvane client: gone"), 0);
}

// After an earlier client is removed, closing a later client's window clears
// that client's `expanded` (now one slot lower), not its neighbour's.
TEST_F(details, WindowStaysWithItsClientAcrossARemoval)
{
    make_client("a");
    make_client("b");
    make_client("c");
    // Both windows are opened under the old indexes 1 and 2, and the removal then shifts their
    // clients to 0 and 1.
    qv_expanded_widgets_t *wb = expand(1);
    qv_expanded_widgets_t *wc = expand(2);
    qvtest::remove_client(0); // b is client 0 now, c client 1
    wb->toplevel->close();
    drain_events();
    EXPECT_EQ(qvwin_expanded(0), nullptr);
    EXPECT_EQ(qvwin_expanded(1), wc);
    // The update goes to c's new index and must arrive in the window that was opened when c was
    // client 2.
    qv_client_set_coords(1, "still here");
    EXPECT_EQ(wc->coords->get_text(), "still here");
    EXPECT_EQ(qvwin_details_change(0), QV_RC_NOT_EXPANDED);

    wc->toplevel->close();
    drain_events();
    EXPECT_EQ(qvwin_expanded(1), nullptr);
    EXPECT_NE(expand(1), nullptr) << "c can be expanded again";
}

} // namespace
