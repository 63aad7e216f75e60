// The command dispatcher: one handler per command name, in the families'
// sources under state/.
#pragma once

#include <cstddef>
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

// Whether every token the line's command reads parses and is in range for
// its field; if not, the line has been refused with the reason and must not
// run.  Commands without a field list pass.
bool lineTokensFit(const cmdLine &c);
// The commands that have a field list, for tests.
int checkedCommandCount();
const char *checkedCommandName(int i);

#define QAREL_COMMAND(name, family, ...) int cmd_##name(cmdLine &);
#include "runtime/commands.def"
#undef QAREL_COMMAND

// Number of command names the dispatcher knows.
int commandCount();
// Name of the command at dispatch position i, or null.
const char *commandName(int i);
// Whether name is a command after which the express permissions are
// recomputed (every command but the lines marked tableLine).
bool commandSwitchesFeatures(const char *name);
// What runs after each such command: the state layer's recomputation of
// the express permissions (set by direct_attach), or nothing.
extern void (*commandSwitchedFeatures)();

extern "C" {
#pragma GCC visibility push(default)
// Runs one line (modified in place); non-zero stops the reader.
int doOneCommand(packetContext *ctx, char *line);
extern int printCmds;
extern char portStatsBuf[16384];
extern int portStatsLen;
#pragma GCC visibility pop
}

// Command lines from a stream descriptor, read through a buffer of its own
// so that the lines already received can be looked at before they run.
class commandReader {
public:
    // Lines of at most lineSize - 1 bytes are taken; the buffer holds
    // bufferSize bytes (at least twice lineSize).
    commandReader(int fd, int lineSize, size_t bufferSize = size_t(1) << 18);
    ~commandReader();
    commandReader(const commandReader &) = delete;
    commandReader &operator=(const commandReader &) = delete;
    // The next line, in *line: ended by a NUL in place of its newline, valid
    // (and writable) until the next call.  Returns 1 for a line, 0 at the end
    // of input or on a read error, -1 for a line that did not fit: it is read
    // up to its newline and dropped, with one message on standard error.  A
    // line that only its CRs make too long is kept without them; the last
    // line may lack its newline.  Blocks in read() only when no whole line
    // is buffered.
    int next(char **line);
    // Up to max whole lines received after the one next returned last, as
    // they are in the buffer (each up to its '\n'; none is changed), without
    // reading more.  Returns how many.
    int ahead(const char **lines, int max) const;
    // Wipes the bytes of the line next returned last (it may hold keys).
    void wipeLast();

private:
    int fd_;
    size_t limit_;  // bytes kept of a line
    char *buf_;
    size_t cap_;
    size_t head_ = 0;  // start of the line not yet returned
    size_t scan_ = 0;  // bytes before this one hold no newline of that line
    size_t tail_ = 0;  // end of the bytes received
    bool over_ = false;   // the line has reached the limit: its further bytes are not kept
    bool extra_ = false;  // a byte other than CR came past the limit
    bool end_ = false;    // no more input
    size_t lastAt_ = 0, lastEnd_ = 0;  // the line returned last
};

// Runs the line reader returned last, as doOneCommand does, and wipes it
// from the reader's buffer when its command carries keys.
int doReaderCommand(packetContext *ctx, commandReader &reader, char *line);

// Brings into the caches what the route lines among lines (each ended by its
// newline or a NUL; not changed) will read and write when they run in this
// order.  Only a hint: the lines run as before.  Command thread only.
void route_warmLines(const char *const *lines, int count);

// Cuts a line into tokens in place as the reader does; returns the index of
// the last token.  arg must hold 129 pointers.
int tokenizeLine(char *line, char **arg);

// Hands a finished reply to the export loop.  Appends to a reply that is still
// waiting when it fits, else waits until the export loop has sent it.
void publishPortReply(const char *text, int length);
// Export side: sends a waiting reply whole, or nothing.
void sendPortReply(FILE *tx);
