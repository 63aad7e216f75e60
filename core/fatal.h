// Fatal conditions: message on standard error in the form of err(3), then a
// non-zero exit status.
#pragma once

[[noreturn]] void qarelFatal(const char *message);
