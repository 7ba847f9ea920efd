// The program's ends write the settings changed in their last moment before
// anything else ends, without the settings' own delay: the exit action (what
// Exit, --quit, SIGTERM and a view's Exit of the engine come to) before the
// main loop is left, and SIGINT before the process is gone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "file_text.h"
#include "recorder.h"

namespace
{

class Ending : public ::testing::Test
{
  protected:
    std::string dir;
    std::string file;
    void SetUp() override
    {
        char tmpl[] = "/tmp/qvending-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        file = dir + "/settings.ini";
        qvsettings_use_file(file.c_str());
        qvlog_attached = 1; // messages go to the double's log
        qvrec_reset();
    }
    void TearDown() override
    {
        qv_actions_on_exit(nullptr);
        qvsettings_use_file(nullptr);
        qvlog_attached = 0;
        const std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
};

std::string file_at_quit;
const std::string *quit_reads = nullptr;
void read_at_quit()
{
    file_at_quit = read_file(*quit_reads);
}

TEST_F(Ending, ExitWritesTheSettingsBeforeTheLoopIsLeft)
{
    quit_reads = &file;
    file_at_quit.clear();
    qv_actions_on_exit(read_at_quit);
    ASSERT_EQ(qvsettings_set_bool("notifications", "enabled", 0), QV_RC_OK);
    ASSERT_EQ(read_file(file), "") << "written before its delay";
    qv_actions_get().exit(); // no main loop runs: the delay's timer never fires
    EXPECT_NE(file_at_quit.find("enabled=false"), std::string::npos) << file_at_quit;
}

TEST_F(Ending, SigintWritesTheSettingsAndEndsWithStatusOne)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (qvproc_init() != QV_RC_OK)
            _exit(2);
        qvsettings_set_int("stop", "kill-after-seconds", 7);
        (void)raise(SIGINT);       // the handler only records it...
        qvproc_dispatch_signals(); // ...its work ends the process
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(read_file(file).find("kill-after-seconds=7"), std::string::npos) << read_file(file);
}

} // namespace
