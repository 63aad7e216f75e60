#!/usr/bin/python3
"""Writes packaging/man/PROGRAM.1 from each program's description below and
its --help text.  Run from the top of the tree after a build:
    packaging/man/regenerate.py build"""
import os
import subprocess
import sys

build = sys.argv[1] if len(sys.argv) > 1 else "build"
here = os.path.dirname(os.path.abspath(__file__))
progs = {
    "qarel-raw": ("run the qarel forwarding plane on Linux interfaces",
                  "qarel-raw [options] ADDRESS PORT | SOCKET-PATH IFACE [IFACE ...]",
                  "qarel-raw loads the qarel forwarding library, makes the interfaces IFACE its data ports "
                  "(port 0, 1, ... in this order, the CPU port among them), connects to the control plane at "
                  "TCP ADDRESS PORT or at a Unix-domain socket, announces its ports and forwards every frame "
                  "received on them through packet sockets. It stops with status 0 on SIGINT, SIGTERM or when "
                  "the control connection closes. It needs CAP_NET_RAW and CAP_NET_ADMIN."),
    "qarel-pcap": ("replay pcap captures through the qarel forwarding plane",
                   "qarel-pcap --port NAME[=FILE] ... --commands FILE --out DIR [options]",
                   "qarel-pcap starts the qarel forwarding library on ports backed by capture files, programs "
                   "it with the command lines of FILE, replays the input captures in time-stamp order and writes "
                   "what each port sends to DIR/NAME.pcap, every control-channel line to DIR/control.txt and a "
                   "table of per-port counters on standard output."),
    "qarel-dpdk": ("run the qarel forwarding plane on DPDK ports",
                   "qarel-dpdk [EAL arguments] -- [options] ADDRESS PORT | SOCKET-PATH",
                   "qarel-dpdk starts the DPDK environment abstraction layer with the arguments before --, makes "
                   "every DPDK port a data port (in port-id order), runs one packet thread per worker lcore and "
                   "connects to the control plane. See /usr/share/doc/qarel/dpdk.md for binding NICs, huge pages "
                   "and core isolation."),
    "qarelctl": ("control-plane stand-in for qarel data planes", "qarelctl [options]",
                 "qarelctl waits for one qarel data plane to connect, prints its announcement, sends it the "
                 "command lines of a file and of standard input, and prints every line the data plane sends "
                 "back: counters, link states and replies. With --cpu it also reads frames punted to the CPU "
                 "port and injects frames."),
    "qarel-linuxcp": ("make Linux the control plane of a qarel data plane", "qarel-linuxcp [options] -i CPU_IFACE",
                      "qarel-linuxcp waits for a qarel data plane, gives each of its data ports a tap interface, "
                      "passes punted frames into the taps and frames the kernel sends out of the taps back "
                      "through the CPU port, and mirrors the kernel's addresses, neighbours, routes, VLAN "
                      "devices, link states and MTUs into the data plane as command lines. Routing daemons "
                      "such as FRR and BIRD run on the taps unchanged."),
    "qarelgen": ("send IPv4 UDP frames out of an interface",
                 "qarelgen IFACE DSTMAC SRCMAC SRCIP DSTIP SECONDS [FRAMESIZE]",
                 "qarelgen sends IPv4 UDP frames of 64 flows out of IFACE through a packet socket as fast as the "
                 "kernel takes them for SECONDS seconds and prints the number sent and the rate."),
    "qarel-exporter": ("serve qarel counters as OpenMetrics for Prometheus", "qarel-exporter [options]",
                       "qarel-exporter reads the counter lines of a qarel data plane (the output of qarelctl or "
                       "the log of qarel-linuxcp) and serves them over HTTP in the OpenMetrics text format: "
                       "per-port packets, bytes and drops, drop and punt reasons, table sizes, and the lines "
                       "programmed and confirmed."),
}


def esc(t):
    return t.replace("\\", "\\\\").replace("-", "\\-")


for p, (summary, syn, desc) in progs.items():
    exe = os.path.join(build, p)
    if not os.path.exists(exe):
        continue
    h = subprocess.run([exe, "--help"], capture_output=True, text=True, timeout=10)
    opts = [l for l in (h.stdout or h.stderr).splitlines() if l.startswith(" ")]
    out = [f'.TH {p.upper()} 1 "2027-01-01" "qarel 0.1.0" "qarel manual"', ".SH NAME", f"{esc(p)} \\- {summary}",
           ".SH SYNOPSIS", ".B " + esc(syn), ".SH DESCRIPTION", esc(desc)]
    if opts:
        out += [".SH OPTIONS", ".nf"] + [esc(l) for l in opts] + [".fi"]
    out += [".SH FILES",
            esc("/etc/qarel/ (settings of the systemd units), /usr/share/doc/qarel/ (commands.md: the command "
                "and counter reference; hosts.md, dpdk.md, linux-router.md)"),
            ".SH SEE ALSO", ", ".join(f"\\fB{esc(q)}\\fR(1)" for q in progs if q != p)]
    with open(os.path.join(here, p + ".1"), "w") as f:
        f.write("\n".join(out) + "\n")
