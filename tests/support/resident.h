// Resident memory of the test process, for the tests of memory given back.
#pragma once

#include <cstdio>
#include <unistd.h>

// Resident bytes of this process (from /proc/self/statm), -1 when unknown.
inline long residentBytes() {
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    fclose(f);
    return resident < 0 ? -1 : resident * sysconf(_SC_PAGESIZE);
}
