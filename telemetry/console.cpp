// Local console: off with qarelNOCONS; until the table dumps exist it knows
// only the exit command.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "core/fatal.h"

extern "C" void doMainLoop(void) {
    if (getenv("qarelNOCONS") != nullptr)
        for (;;) sleep(1);
    char word[1024];
    for (;;) {
        printf("> ");
        fflush(stdout);
        if (scanf("%1023s", word) != 1) {
            sleep(1);
            continue;
        }
        if (word[0] == 'x' || word[0] == 'X') qarelFatal("exit requested");
        printf("unknown command '%s', try ?\n", word);
    }
}
