// The computers of [computers]: which labels and destinations are taken,
// changes read back from the file, the keys of another process kept, and a
// name found as a label or as a destination.
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/fleet.h"
#include "file_text.h"

namespace
{

class Computers : public ::testing::Test
{
  protected:
    std::string dir, ini;
    void SetUp() override
    {
        char tmpl[] = "/tmp/qvcomputers-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ini = dir + "/settings.ini";
    }
    void TearDown() override
    {
        qvsettings_use_file(nullptr);
        ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    // The file read anew, as the next start of the window reads it.
    void reload()
    {
        ASSERT_EQ(qvsettings_flush(), QV_RC_OK);
        qvsettings_use_file(ini.c_str());
    }
    static std::string listed()
    {
        std::string out;
        for (const qvcomputer &c : qvcomputers_list())
            out += c.key + "=" + c.dest + ";";
        return out;
    }
};

TEST_F(Computers, DestinationsThatSshWouldMisreadAreRefusedWithTheReason)
{
    struct {
        const char *dest;
        const char *why; // null: taken
    } cases[] = {
        {"lab", nullptr},
        {"crunch@lab.example.org", nullptr},
        {"ssh://crunch@10.0.0.7:2222", nullptr},
        {"", "empty"},
        {"-oProxyCommand=touch /tmp/x", "begins with -"},
        {"-lroot", "begins with -"},
        {"lab box", "space"},
        {"lab\tbox", "control character"},
        {"lab\nProxyCommand", "control character"},
        {"lab\x7f", "control character"},
    };
    for (const auto &c : cases) {
        std::string why;
        const bool ok = qvcomputers_check_destination(c.dest, &why);
        EXPECT_EQ(ok, c.why == nullptr) << c.dest;
        if (c.why != nullptr) {
            EXPECT_NE(why.find(c.why), std::string::npos) << c.dest << ": " << why;
        }
    }
}

TEST_F(Computers, LabelsThatTheFileCannotHoldAreRefused)
{
    struct {
        const char *label;
        bool ok;
    } cases[] = {
        {"lab", true},   {"the lab's box 2", true}, {"Büro", true},  {"", false},
        {"a=b", false},  {"[lab", false},           {"lab]", false}, {"lab[de]", false},
        {"#lab", false}, {" lab", false},           {"lab ", false}, {"lab\nx=y", false},
    };
    for (const auto &c : cases) {
        std::string why;
        EXPECT_EQ(qvcomputers_check_label(c.label, &why), c.ok) << c.label;
        EXPECT_EQ(why.empty(), c.ok) << c.label;
        // What is refused is never written.
        qvsettings_use_file(ini.c_str());
        EXPECT_EQ(qvcomputers_add(c.label, "lab", &why), c.ok) << c.label;
        if (c.ok) {
            reload();
            EXPECT_EQ(listed(), std::string(c.label) + "=lab;");
            EXPECT_TRUE(qvcomputers_remove(c.label));
            reload();
        }
        EXPECT_EQ(listed(), "") << c.label;
    }
}

TEST_F(Computers, AddRenameAndRemoveAreReadBackFromTheFile)
{
    qvsettings_use_file(ini.c_str());
    std::string why;
    ASSERT_TRUE(qvcomputers_add("home", "me@home.example.org", &why)) << why;
    ASSERT_TRUE(qvcomputers_add("lab", "ssh://crunch@lab:2222", &why)) << why;
    ASSERT_TRUE(qvcomputers_add("office", "office", &why)) << why;
    reload();
    EXPECT_EQ(listed(), "home=me@home.example.org;lab=ssh://crunch@lab:2222;office=office;");

    EXPECT_FALSE(qvcomputers_add("lab", "elsewhere", &why));
    EXPECT_NE(why.find("already"), std::string::npos) << why;
    EXPECT_FALSE(qvcomputers_add("spare", "-oProxyCommand=x", &why));
    EXPECT_FALSE(qvcomputers_rename("home", "lab", &why));
    EXPECT_FALSE(qvcomputers_rename("nowhere", "there", &why));
    EXPECT_FALSE(qvcomputers_rename("home", "a=b", &why));
    EXPECT_FALSE(qvcomputers_remove("nowhere"));

    ASSERT_TRUE(qvcomputers_rename("home", "the den", &why)) << why;
    ASSERT_TRUE(qvcomputers_remove("lab"));
    reload();
    EXPECT_EQ(listed(), "office=office;the den=me@home.example.org;");
}

TEST_F(Computers, AnotherProcesssKeysAreKept)
{
    write_file(ini, "[list]\nsort-column=state\n\n[computers]\nlab=lab\n");
    // A window attached to an engine writes the window's settings only:
    // the computers are among them.
    qvsettings_use_file(ini.c_str());
    qvsettings_keep_owned(QVSET_WINDOW);
    std::string why;
    ASSERT_TRUE(qvcomputers_add("home", "home", &why)) << why;
    // Meanwhile another window added one and the engine changed its own.
    write_file(ini, "[list]\nsort-column=state\n\n[computers]\nlab=lab\nspare=spare\n\n"
                    "[restart]\ndelay=30\n");
    reload();
    EXPECT_EQ(listed(), "lab=lab;spare=spare;home=home;");
    const std::string text = read_file(ini);
    EXPECT_NE(text.find("sort-column=state"), std::string::npos) << text;
    EXPECT_NE(text.find("delay=30"), std::string::npos) << text;

    // The engine never writes them.
    qvsettings_keep_owned(QVSET_ENGINE);
    ASSERT_TRUE(qvcomputers_add("never", "never", &why)) << why;
    reload();
    EXPECT_EQ(listed(), "lab=lab;spare=spare;home=home;");
}

TEST_F(Computers, ANameIsALabelOrAValidDestination)
{
    // A hand-edited destination that ssh would take for an option is left
    // out rather than passed on.
    write_file(ini, "[computers]\nlab=crunch@lab\nevil=-oProxyCommand=touch\\s/tmp/x\n"
                    "spaced=\\slab\n");
    qvsettings_use_file(ini.c_str());
    EXPECT_EQ(listed(), "lab=crunch@lab;");
    qvcomputer c;
    ASSERT_TRUE(qvcomputers_find("lab", &c));
    EXPECT_EQ(c.dest, "crunch@lab");
    ASSERT_TRUE(qvcomputers_find("me@elsewhere", &c));
    EXPECT_EQ(c.key, "me@elsewhere");
    EXPECT_EQ(c.dest, "me@elsewhere");
    EXPECT_FALSE(qvcomputers_find("-oProxyCommand=x", &c));
    EXPECT_FALSE(qvcomputers_find("evil", &c)); // nor a host named so
    EXPECT_FALSE(qvcomputers_find("", &c));
}

} // namespace
