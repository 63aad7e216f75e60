// Table counter lines: none are written until the table exporters exist.
#include "telemetry/tablestats.h"

void doStatRound_tablesSecond(FILE *) {}
void doStatRound_tablesFullBefore(FILE *) {}
void doStatRound_tablesFullAfter(FILE *) {}
