// Text of the packet trace (core/trace.h) and of the reason counters.
#pragma once

#include <string>

#include "core/trace.h"

// One line summing up the leading headers of a frame (bounded by n).
std::string traceHeaderSummary(const unsigned char *frame, int n);
// One stage of a traced frame, as a line.
std::string traceRecordText(const TraceRecord &r);
// A whole frame: "frame TAG port P NAME length L", the header summary,
// then its stages.
std::string traceFrameText(const TraceFrame &f);
// "dropreason PORT REASON PACKETS BYTES" and "puntreason ..." for every
// reason that counted, per data port (-1: frames of no data port); each line
// ends with end.
void reasonLines(void (*out)(const char *line, void *arg), void *arg, const char *end);
// Formats the frames that have ended and were not read yet (all: every
// frame of the trace so far) and hands each block to out.  Returns how many
// armed frames are still to come.
int traceText(bool all, void (*out)(const char *text, void *arg), void *arg);
