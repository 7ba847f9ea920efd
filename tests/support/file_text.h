// Whole files as strings, for tests that check what was written byte for byte.
#ifndef FILE_TEXT_H
#define FILE_TEXT_H

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the file's contents with text.
inline void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Everything written to a temporary stream (a tmpfile() a command printed
// on), which is closed.
inline std::string read_stream(FILE *f)
{
    std::string s;
    (void)fseek(f, 0, SEEK_SET);
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    (void)fclose(f);
    return s;
}

#endif
