#include "core/fatal.h"

#include <err.h>

void qarelFatal(const char *message) {
    err(1, "%s", message);
}
