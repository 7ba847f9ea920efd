// The link between an engine and its views, without a bus: a client record
// as the bus carries it reads back the same (absent texts stay absent, the
// process facts and the moments follow), only the fields a change names are
// carried; and the engine's start setting: which clients ran is kept by host
// label and command, and none, all or previous start them again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <gio/gio.h>

#include "desktop/desktop.h"
#include "history/history.h"
#include "recorder.h"

namespace
{

// The state folder of this test program, settled before GLib reads it.
const std::string state_dir = [] {
    char tmpl[] = "/tmp/qvlink-XXXXXX";
    std::string d = mkdtemp(tmpl);
    setenv("XDG_STATE_HOME", d.c_str(), 1);
    return d;
}();

class Link : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qv_client_reset_table();
        qvrec_reset();
    }
    void TearDown() override
    {
        qv_client_reset_table();
    }

    static int add(const char *host, const char *cmd)
    {
        int idx = -1;
        EXPECT_EQ(qv_client_new(&idx), QV_RC_OK);
        qv_client_set_hostname(idx, host);
        qv_client_set_seticmd(idx, cmd);
        return idx;
    }
};

TEST_F(Link, RecordReadsBackTheSame)
{
    const int a = add("alpha", "run alpha");
    qv_client_set_account(a, "");
    qv_client_set_completed(a, 42.5F);
    qv_client_set_state(a, QV_STATE_WORKING);
    qv_client_set_units_done(a, 7);
    qv_client_t *c = &qv_client_list[a];
    c->pid = 4242;
    c->facts.restarts = 3;
    c->facts.started_at = 1797429757;
    c->facts.output_mono = qvfacts_clock() - gint64{5} * G_USEC_PER_SEC;
    g_strlcpy(c->last_line, "last words", sizeof c->last_line);
    c->priority = QV_PRIORITY_LOW;
    // Suspended by the user 3 s ago after 60 s of suspensions before; the
    // unit's last mark 20 s of work ago, on the work clock that leaves them out.
    c->suspend = qv_client_suspend_t{1,
                                     1,
                                     QV_SUSPEND_USER,
                                     QV_STATE_WORKING,
                                     qvfacts_clock() - gint64{3} * G_USEC_PER_SEC,
                                     gint64{60} * G_USEC_PER_SEC};
    c->facts.mark_mono = qvsuspend_work_clock(c) - gint64{20} * G_USEC_PER_SEC;

    GVariant *v = g_variant_ref_sink(qvlink_client_values(a, QVLINK_F_ALL));
    const int b = add("other", "other");
    const unsigned got = qvlink_apply_values(b, v);
    g_variant_unref(v);
    EXPECT_EQ(got, static_cast<unsigned>(QVLINK_F_ALL));
    const qv_client_t *d = &qv_client_list[b];
    EXPECT_STREQ(d->hostname, "alpha");
    EXPECT_STREQ(d->seticmd, "run alpha");
    ASSERT_NE(d->account, nullptr); // empty, not absent
    EXPECT_STREQ(d->account, "");
    EXPECT_EQ(d->platform, nullptr); // absent stays absent
    EXPECT_FLOAT_EQ(d->completed, 42.5F);
    EXPECT_EQ(d->state, QV_STATE_WORKING);
    EXPECT_EQ(d->units_done, 7);
    EXPECT_EQ(d->pid, 4242);
    EXPECT_EQ(d->facts.restarts, 3);
    EXPECT_EQ(d->facts.started_at, 1797429757);
    EXPECT_EQ(d->facts.started_mono, 0); // never stays never
    const gint64 age = qvfacts_clock() - d->facts.output_mono;
    EXPECT_GE(age, gint64{5} * G_USEC_PER_SEC);
    EXPECT_LT(age, gint64{6} * G_USEC_PER_SEC);
    EXPECT_STREQ(d->last_line, "last words");
    EXPECT_EQ(d->priority, QV_PRIORITY_LOW);
    EXPECT_EQ(d->suspend.by_user, 1);
    EXPECT_EQ(d->suspend.stopped, 1);
    EXPECT_EQ(d->suspend.reasons, QV_SUSPEND_USER);
    EXPECT_EQ(d->suspend.total, gint64{60} * G_USEC_PER_SEC);
    const gint64 work_age = qvsuspend_work_clock(d) - d->facts.mark_mono;
    EXPECT_GE(work_age, gint64{20} * G_USEC_PER_SEC);
    EXPECT_LT(work_age, gint64{21} * G_USEC_PER_SEC);
}

// A change carries only the fields it names.
TEST_F(Link, ChangeCarriesItsFieldsOnly)
{
    const int a = add("alpha", "run alpha");
    qv_client_set_completed(a, 10.0F);
    GVariant *v = g_variant_ref_sink(qvlink_client_values(a, QV_F_COMPLETED));
    EXPECT_EQ(g_variant_n_children(v), 1U);
    const int b = add("beta", "run beta");
    EXPECT_EQ(qvlink_apply_values(b, v), static_cast<unsigned>(QV_F_COMPLETED));
    EXPECT_STREQ(qv_client_list[b].hostname, "beta");
    EXPECT_FLOAT_EQ(qv_client_list[b].completed, 10.0F);
    g_variant_unref(v);
}

// Values of the wrong type are not taken.
TEST_F(Link, WrongTypesAreLeft)
{
    const int a = add("alpha", "run alpha");
    GVariantBuilder bld;
    g_variant_builder_init(&bld, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&bld, "{sv}", "host", g_variant_new_int32(3));
    g_variant_builder_add(&bld, "{sv}", "state", g_variant_new_string("Working"));
    g_variant_builder_add(&bld, "{sv}", "nonsense", g_variant_new_int32(1));
    GVariant *v = g_variant_ref_sink(g_variant_builder_end(&bld));
    EXPECT_EQ(qvlink_apply_values(a, v), 0U);
    EXPECT_STREQ(qv_client_list[a].hostname, "alpha");
    g_variant_unref(v);
}

// Which clients run is kept by label and command; previous starts those
// (a label shared by two clients matches one each), all every client with a
// command, none nothing.
TEST_F(Link, StartSettingResumesWhatRan)
{
    const int a = add("alpha", "run alpha");
    add("beta", "run beta");
    const int a2 = add("alpha", "run alpha");
    add("nocmd", nullptr);
    qv_client_list[a].pid = 99999;
    qv_client_list[a2].state = QV_STATE_CRASHED; // will be restarted: counts
    qv_client_list[a2].autores = 1;
    qv_client_list[a2].user_stopped = 0;
    qvengine_record_running();
    gchar *text = nullptr;
    ASSERT_TRUE(g_file_get_contents(qvengine_running_path().c_str(), &text, nullptr, nullptr));
    EXPECT_NE(std::string(text).find("host=alpha"), std::string::npos) << text;
    EXPECT_EQ(std::string(text).find("beta"), std::string::npos) << text;
    g_free(text);
    qv_client_list[a].pid = 0;
    qv_client_list[a2].state = QV_STATE_STOPPED;
    EXPECT_EQ(qvengine_resume(QVENGINE_START_PREVIOUS), 2);
    EXPECT_EQ(qvengine_resume(QVENGINE_START_ALL), 3);
    EXPECT_EQ(qvengine_resume(QVENGINE_START_NONE), 0);
}

TEST_F(Link, StartSettingIsRead)
{
    const std::string ini = state_dir + "/settings.ini";
    qvsettings_use_file(ini.c_str());
    EXPECT_EQ(qvengine_start_policy(), QVENGINE_START_PREVIOUS);
    qvsettings_set_string("engine", "start", "all");
    EXPECT_EQ(qvengine_start_policy(), QVENGINE_START_ALL);
    qvsettings_set_string("engine", "start", "none");
    EXPECT_EQ(qvengine_start_policy(), QVENGINE_START_NONE);
    qvlog_attached = 1;
    qvsettings_set_string("engine", "start", "sometimes");
    EXPECT_EQ(qvengine_start_policy(), QVENGINE_START_PREVIOUS);
    qvlog_attached = 0;
    const std::vector<std::string> log = qvrec_log();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("start=sometimes is none of"), std::string::npos) << log.back();
    qvsettings_use_file(nullptr);
}

} // namespace
