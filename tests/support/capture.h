// What a function writes to a stdio stream, as a string (for the table
// counter lines).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

template <class F>
std::string captureLines(F &&fn) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    fn(f);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}
