// What tests look at in a thread's keyed cipher contexts; apart from
// egress/crypt.cpp, whose lines are the packet path's.
#include "egress/crypt.h"
#include "egress/keyed.h"

int keyedContexts() {
    keyedTable *t = keyedOfThread;
    int n = 0;
    if (t != nullptr)
        for (const keyedEntry &e : t->entry) n += e.generation != 0;
    return n;
}

bool keyedContextFor(uint64_t generation) {
    keyedTable *t = keyedOfThread;
    if (t != nullptr)
        for (const keyedEntry &e : t->entry)
            if (e.generation == generation) return true;
    return false;
}
