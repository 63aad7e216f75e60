/*
 * qarel public C ABI.
 *
 * A host backend includes only this header and links libqarel.so.  The host
 * provides the seven functions of the first block; the library provides the
 * rest.  Compiles as C11 and as C++20.
 */
#ifndef QAREL_H
#define QAREL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Everything declared here keeps default visibility, also where the
 * library and its hosts build with -fvisibility=hidden. */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

struct evp_cipher_ctx_st; /* OpenSSL's EVP_CIPHER_CTX */
struct evp_md_ctx_st;     /* OpenSSL's EVP_MD_CTX */

/*
 * Per data port counters: byte count first, then packet count.  The packet
 * threads count per thread; ifaceStat[port] holds the sums as the export loop
 * last wrote them (every 100 ms tick once doStatLoop runs, never otherwise).
 * ifaceStatRead gives the exact sums at the time of the call.
 */
struct ifaceStat_entry {
    int64_t rxBytes, rxPackets, txBytes, txPackets, dropBytes, dropPackets,
        mplsBytes, mplsPackets, vlanBytes, vlanPackets, ipv4Bytes, ipv4Packets,
        ipv6Bytes, ipv6Packets, pppoeBytes, pppoePackets, bridgeBytes, bridgePackets,
        polkaBytes, polkaPackets, nshBytes, nshPackets;
};

/* Per-thread packet context.  A received frame lies in data at offset 512. */
struct packetContext {
    struct ifaceStat_entry *stat;  /* counters of the receiving port */
    uint32_t hash;                 /* flow hash word */
    int32_t sgt;                   /* security group tag, -1 for injected frames */
    unsigned char *spare[4];       /* spare buffers, 69632 bytes each, or null */
    unsigned char *data;           /* current packet buffer, 69632 bytes */
    unsigned char *hdr;            /* header buffer, 512 bytes: dst MAC, src MAC */
    void *spareHandle[4];
    void *dataHandle;
    void *hdrHandle;
    void *scar;                    /* host allocation context */
    struct evp_cipher_ctx_st *encrCtx;
    struct evp_md_ctx_st *hashCtx;
};

/* Size of every packet buffer and of the header buffer. */
#define QAREL_BUFFER_SIZE 69632
#define QAREL_HDR_SIZE 512
/* Offset at which a received frame starts in the data buffer. */
#define QAREL_HEADROOM 512

/* ---- Provided by the host. ---- */

/* Stores a buffer of at least size bytes and its handle; 0 on success. */
int allocPack(void **handle, unsigned char **buffer, int size, void *scar);
/* Transmits a frame; non-zero means the host keeps the buffer. */
int sendPack(void *handle, unsigned char *frame, int length, int port);
int getState(int port);
void setState(int port, int state);
void setMtu(int port, int mtu);
/* Append lines starting with prefix to buf (16384 bytes) and advance *len. */
void getStats(int port, char *buf, const char *prefix, int *len);
void getXcvrs(int port, char *buf, const char *prefix, int *len);

/* ---- Provided by the library. ---- */

extern int dataPorts, cpuPort, commandSock;
extern void *commandScar;
extern char *ifaceName[128];
extern struct ifaceStat_entry *ifaceStat[128];

/*
 * Group and user ids that doNegotiate switches to; -1 leaves that id alone.
 * Both default to 1.  A failed switch is fatal when running as root; an
 * unprivileged process goes on with the rights it has.
 */
extern int qarelSwitchGid, qarelSwitchUid;

/*
 * Largest repeat count a packout or neighout line may ask for (default
 * 65536); a line above it is refused and sends nothing.
 */
extern int qarelRepeatLimit;

/*
 * Most frames each data port may punt to the CPU port per second, counting
 * every kind of punt (default 10000; 0 turns the ceiling off).  Punts above
 * it are dropped and counted as drops of the receiving port.
 */
extern int qarelPuntLimit;

struct ifaceStat_entry *initIface(int port, const char *name);
/* Sums the counters of port over every packet thread into *out; any thread.
 * Returns 0, or 1 for a port initIface never named (out is left alone). */
int ifaceStatRead(int port, struct ifaceStat_entry *out);
int initTables(void);
void doNegotiate(const char *name);
/*
 * Start-up: initIface for every data port, initTables, connect commandSock,
 * doNegotiate; then a thread each for doSockLoop (applies the command lines)
 * and doStatLoop (the 100 ms clock: punt budget, policers, counters, and the
 * only sender of the stats and xcvrs replies: a control plane waiting for
 * one waits forever without it), optionally doMainLoop (the console on
 * standard input), and the packet threads (initContext, then
 * processDataPacket or processDataBurst).  docs/hosts.md has the details;
 * examples/host/host.c is a complete host.
 */
void doSockLoop(void); /* never returns */
void doStatLoop(void); /* never returns */
void doMainLoop(void); /* never returns */
int initContext(struct packetContext *ctx);
int refillContext(struct packetContext *ctx);
int shiftContext(struct packetContext *shifted, struct packetContext *ctx);
void unshiftContext(struct packetContext *shifted, struct packetContext *ctx);
void processDataPacket(struct packetContext *ctx, int length, int port);
/*
 * Processes n received frames, in order, as n processDataPacket calls would:
 * frame i lies at offset QAREL_HEADROOM of buffers[i] (its allocPack handle
 * in handles[i]; handles may be null when each buffer is its own handle),
 * lengths[i] bytes long, received on ports[i]; ctx->stat is taken from
 * ifaceStat[ports[i]].  While frame i is processed ctx->data is buffers[i]
 * (until a sendPack keeps it), also during the sends of copies built in
 * spare buffers, so sendPack can tell which frame of the burst it sends
 * for.  The burst shares one reader section (no full fence per frame) and
 * starts the memory loads of the frames ahead early.  On return buffers[i]
 * (and handles[i]) is the buffer that frame i left behind for the host to
 * reuse, or null where the library kept it (the host gives that slot a new
 * buffer).  ctx->data, ctx->dataHandle and ctx->stat are as they were before
 * the call; the spare buffers are refilled as needed.
 */
void processDataBurst(struct packetContext *ctx, unsigned char **buffers, void **handles, const int *lengths,
                      const int *ports, int n);
int hashDataPacket(const unsigned char *frame);

/* Packet trace.  qarelTraceArm records the stages of the next frames frames
   received on port (-1: on any port), replacing an earlier trace; it returns
   the number armed (at most 100000).  qarelTraceRead writes the text blocks
   of traced frames that have ended and were not read yet into buf, whole
   blocks only, and returns the bytes written (0: none ready, or the next
   block is larger than size).  qarelTraceTag names the next frame the
   calling thread hands in (a host's frame number); untagged frames are
   numbered in arrival order from 1.  qarelTraceTagBurst names the frames of
   the calling thread's next processDataBurst: the frame in buffers[i] is
   tagged tags[i] (up to 256 frames; n = 0 forgets them); the tags stay in
   force until the next qarelTraceTag or qarelTraceTagBurst call.  Any
   thread. */
int  qarelTraceArm(int frames, int port);
int  qarelTraceRead(char *buf, int size);
void qarelTraceTag(unsigned long long tag);
void qarelTraceTagBurst(unsigned char *const *buffers, const unsigned long long *tags, int n);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif
#ifdef __cplusplus
}
#endif

#endif
