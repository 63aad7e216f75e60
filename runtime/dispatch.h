// The command dispatcher: one handler per command name, in the families'
// sources under state/.
#pragma once

#include <cstdio>

#include "qarel.h"

// One tokenized command line as a handler sees it.
struct cmdLine {
    char **arg;          // tokens 0..128; missing ones are empty texts
    int tokens;          // index of the last token read
    bool del;            // token 1 is exactly "del"
    packetContext *ctx;  // the command thread's packet context
};

using cmdHandler = int (*)(cmdLine &);

// Says on standard error that the line of command c stores and sends
// nothing: "command refused: NAME: WHY".  The control channel carries no
// answers, so standard error is where an operator sees it.
void commandRefused(const cmdLine &c, const char *why);

#define QAREL_COMMAND(name, family) int cmd_##name(cmdLine &);
#include "runtime/commands.def"
#undef QAREL_COMMAND

// Number of command names the dispatcher knows.
int commandCount();
// Name of the command at dispatch position i, or null.
const char *commandName(int i);

extern "C" {
// Runs one line (modified in place); non-zero stops the reader.
int doOneCommand(packetContext *ctx, char *line);
extern int printCmds;
extern char portStatsBuf[16384];
extern int portStatsLen;
}

// Reads one command line of at most size - 1 bytes into line.  Returns 1
// for a line, 0 at the end of input, -1 for a line that did not fit: it is
// read up to its newline and dropped, with one message on standard error.
int readCommandLine(FILE *in, char *line, int size);

// Cuts a line into tokens in place as the reader does; returns the index of
// the last token.  arg must hold 129 pointers.
int tokenizeLine(char *line, char **arg);

// Hands a finished reply to the export loop.  Appends to a reply that is still
// waiting when it fits, else waits until the export loop has sent it.
void publishPortReply(const char *text, int length);
// Export side: sends a waiting reply whole, or nothing.
void sendPortReply(FILE *tx);
