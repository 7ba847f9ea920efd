// Where the translations are: next to the program as it was installed, so
// that a tree installed under another prefix than the one configured (the
// package under /usr, a user's own under ~/.local) reads its own catalogues.
#include "core/core.h"

std::string qv_text_locale_dir(const char *from_program, const char *fixed)
{
    std::string found;
    if (from_program != nullptr && *from_program != '\0' && !g_path_is_absolute(from_program)) {
        // The program's own file, links resolved by the kernel.
        gchar *self = g_file_read_link("/proc/self/exe", nullptr);
        if (self != nullptr) {
            gchar *bindir = g_path_get_dirname(self);
            gchar *dir = g_build_filename(bindir, from_program, nullptr);
            if (g_file_test(dir, G_FILE_TEST_IS_DIR))
                found = dir;
            g_free(dir);
            g_free(bindir);
            g_free(self);
        }
    }
    if (found.empty() && fixed != nullptr)
        found = fixed;
    return found;
}
