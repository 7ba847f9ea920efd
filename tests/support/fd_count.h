// How many descriptors this process holds: for tests that check nothing leaks.
#ifndef FD_COUNT_H
#define FD_COUNT_H

#include <dirent.h>

inline int count_open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

#endif
