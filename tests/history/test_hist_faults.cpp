// Every reader and writer of the history under every failure the file
// system or another process can give it (tests/history/fault_vfs.h): reads,
// short reads, writes, a full disk, syncs, locks. Each must end with the
// program running, the failure said once in the log, nothing freed while in
// use (the sanitizer build runs this), and the history afterwards doing what
// the failure calls for: recording again once a lock is gone, off for the
// run after a lasting failure, reading again after a failed read.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fault_vfs.h"
#include "file_text.h"
#include "hist_case.h"

using namespace hist_test;
using fault_vfs::how;
using fault_vfs::op;

namespace
{

// What a failure comes to: history off for the run (said once), recording
// waiting for a lock (said once), a read unavailable for the moment (said
// once), nothing at all, or a failure told to the caller (the export, the
// command line's listing).
enum class outcome { off, waits, unavailable, none, told };

// What it comes to when the file is opened, for the writes and the reads of
// the open history, and for those that open a connection of their own.
struct fault {
    const char *name;
    op what;
    how mode;
    outcome opening, writers, readers, callers;
};

const fault faults[] = {
    {"read error", op::read, how::error, outcome::off, outcome::off, outcome::unavailable,
     outcome::told},
    {"short read", op::read, how::short_read, outcome::off, outcome::off, outcome::unavailable,
     outcome::told},
    {"write error", op::write, how::error, outcome::off, outcome::off, outcome::none,
     outcome::none},
    {"disk full", op::write, how::disk_full, outcome::off, outcome::off, outcome::none,
     outcome::none},
    // With the write-ahead log, a commit does not sync (only a checkpoint).
    {"sync error", op::sync, how::error, outcome::none, outcome::none, outcome::none,
     outcome::none},
    // Another program holds the file with an exclusive lock: an open
    // connection, which keeps its shared lock in WAL mode, does not notice;
    // a new one does.
    {"file lock", op::lock, how::error, outcome::waits, outcome::none, outcome::none,
     outcome::told},
    // Another writer holds the log's write lock: readers go on.
    {"WAL write lock", op::shm_lock, how::error, outcome::waits, outcome::waits, outcome::none,
     outcome::none},
};

std::ostream &operator<<(std::ostream &os, const fault &f)
{
    return os << f.name;
}

enum class kind { opener, writer, reader, reading_writer, caller, reading_caller };

// One reader or writer of the history, run while the fault is armed; true
// when it told its caller of a failure.
struct operation {
    const char *name;
    kind is;
    std::function<bool(HistTest &)> run;
};

const operation operations[] = {
    {"opening", kind::opener,
     [](HistTest &t) {
         qvhist_close();
         qvhist_open(t.path.c_str());
         return false;
     }},
    {"a whole unit", kind::writer,
     [](HistTest &t) {
         whole_unit(t.a, 7, 5);
         return false;
     }},
    {"units of two clients in one dispatch", kind::writer,
     [](HistTest &t) {
         run_in_dispatch([&t] {
             whole_unit(t.a, 7, 5);
             whole_unit(t.b, 3, 5);
         });
         return false;
     }},
    {"a resumed unit that crashes", kind::writer,
     [](HistTest &t) {
         feed(t.b, {"Found data file", "Data Info:", "Source: Elsewhere"});
         feed(t.b, progress(40, 60, 2));
         qvhist_process_exit(t.b, SIGSEGV);
         return false;
     }},
    {"exits of one cause", kind::writer,
     [](HistTest &t) {
         for (int i = 0; i < 3; i++)
             qvhist_process_exit(t.a, 1 << 8);
         return false;
     }},
    {"a renamed client", kind::writer,
     [](HistTest &t) {
         qv_client_set_hostname(t.a, "alpha-2");
         whole_unit(t.a, 8, 5);
         return false;
     }},
    {"the retention", kind::reading_writer,
     [](HistTest & /*t*/) {
         for (int i = 0; i < 10 && qvhist_prune_step() != 0; i++) {
         }
         return false;
     }},
    {"the figures", kind::reader,
     [](HistTest &t) {
         for (int idx : {t.a, t.b}) {
             qvhist_stats_t s;
             qvhist_client_stats(idx, &s);
             double left = 0;
             qvhist_time_left(idx, &left);
         }
         return false;
     }},
    {"the export", kind::reading_caller, // the figures through the history, the rest on its own
     [](HistTest &t) {
         char *error = nullptr;
         bool failed = qvhist_export_csv((t.dir + "/out.csv").c_str(), &error) != QV_RC_OK;
         g_free(error);
         return failed;
     }},
    {"the command line's listing", kind::caller,
     [](HistTest &t) {
         qvhist_listing what;
         what.path = t.path;
         FILE *out = tmpfile();
         FILE *err = tmpfile();
         bool failed = qvhist_list_units(what, out, err) != 0;
         (void)fclose(out);
         (void)fclose(err);
         return failed;
     }},
};

// What the fault comes to for this operation in the log, and whether its
// caller is told.
outcome expected(const fault &f, const operation &o)
{
    switch (o.is) {
    case kind::opener: return f.opening;
    case kind::writer: return f.writers;
    case kind::reader:
    case kind::reading_caller: return f.readers;
    case kind::reading_writer: return f.readers != outcome::none ? f.readers : f.writers;
    case kind::caller: return outcome::none;
    }
    return outcome::none;
}

bool caller_told(const fault &f, const operation &o)
{
    return (o.is == kind::caller || o.is == kind::reading_caller) && f.callers == outcome::told;
}

class HistFaults : public HistTest, public ::testing::WithParamInterface<fault>
{
  protected:
    std::string settings;

    void SetUp() override
    {
        HistTest::SetUp();
        fault_vfs::install(true); // every connection, the program's and the tests'
        fault_vfs::reset();
        settings = dir + "/settings.ini";
    }

    void TearDown() override
    {
        fault_vfs::reset();
        HistTest::TearDown();
        qvsettings_use_file(nullptr);
        fault_vfs::uninstall();
    }
};

TEST_P(HistFaults, EveryReaderAndWriterLivesThroughIt)
{
    const fault &f = GetParam();
    for (const operation &o : operations) {
        SCOPED_TRACE(o.name);
        qvhist_close();
        remove_tree(dir);
        ASSERT_EQ(g_mkdir_with_parents(dir.c_str(), 0700), 0);
        write_file(settings, "[history]\nkeep-days=1\n");
        qvsettings_use_file(settings.c_str());
        qv_client_set_hostname(a, "alpha");
        ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
        whole_unit(a, 1, 5);
        qvhist_process_exit(b, SIGSEGV);
        // An old unit for the retention, and one a killed run left open for
        // the next opening to end.
        ASSERT_TRUE(db_exec(path, "INSERT INTO units(client, started, finished, ended)"
                                  " VALUES(1, 1000, 2000, 'done');"
                                  "INSERT INTO units(client, started) VALUES(2, 3000)"));
        qvrec_reset();

        fault_vfs::plan p;
        p.mode = f.mode;
        fault_vfs::arm(f.what, p);
        const bool told = o.run(*this);
        fault_vfs::reset();

        const outcome want = expected(f, o);
        const auto off = off_messages();
        const auto waits = said("Work-unit history waits for a lock");
        const auto unavailable = said("Work-unit history unavailable for the moment");
        EXPECT_EQ(off.size(), want == outcome::off ? 1U : 0U);
        EXPECT_EQ(waits.size(), want == outcome::waits ? 1U : 0U);
        EXPECT_EQ(unavailable.size(), want == outcome::unavailable ? 1U : 0U);
        EXPECT_EQ(told, caller_told(f, o));

        // Afterwards: a lock is waited out, a lasting failure leaves the
        // history off, a failed read is read again.
        EXPECT_EQ(qvhist_flush(), 0);
        EXPECT_FALSE(qvhist_waiting());
        const bool on = want != outcome::off;
        EXPECT_EQ(qvhist_active() != 0, on);
        whole_unit(a, 99, 5);
        qvhist_stats_t s;
        qv_rc rc = qvhist_client_stats(a, &s);
        if (on) {
            EXPECT_EQ(rc, QV_RC_OK) << qvhist_unavailable_reason();
            EXPECT_EQ(s.total_units, 99);
        } else {
            EXPECT_EQ(rc, QV_RC_NO_HISTORY);
        }
        EXPECT_EQ(off_messages().size(), off.size()); // nothing said again
    }
}

INSTANTIATE_TEST_SUITE_P(Each, HistFaults, ::testing::ValuesIn(faults),
                         [](const ::testing::TestParamInfo<fault> &i) {
                             std::string n = i.param.name;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

} // namespace
