#!/usr/bin/python3
"""Runs qarel-pcap on captures and command files and checks what it writes.

usage: check_pcaphost.py --bin QAREL_PCAP --src SOURCE_DIR --work DIR CASE
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

from scapy.all import Ether, IP, UDP, Raw, rdpcap, wrpcap
from scapy.utils import PcapReader

ARGS = None
FAILURES = []


def check(condition, message):
    if not condition:
        FAILURES.append(message)
        print("FAIL: " + message)


def example_dir():
    return os.path.join(ARGS.src, "examples", "basic")


def run(args, timeout=60, cwd=None):
    proc = subprocess.run([ARGS.bin] + args, capture_output=True, timeout=timeout, cwd=cwd)
    return proc.returncode, proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace")


def fresh(name):
    path = os.path.join(ARGS.work, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def count_records(path):
    """Complete records of a pcap file, read without libpcap."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return 0
    magic = data[:4]
    endian = "<" if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    at, count = 24, 0
    while at + 16 <= len(data):
        caplen = struct.unpack(endian + "I", data[at + 8:at + 12])[0]
        if at + 16 + caplen > len(data):
            break
        at += 16 + caplen
        count += 1
    return count


def write_pcap(path, records, linktype=1, snaplen=262144, stamps=None):
    """Writes records (caplen bytes, wire length) as a microsecond pcap;
    record i is stamped stamps[i] (seconds, microseconds), by default one
    second after the one before."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, snaplen, linktype))
        for i, (data, wire) in enumerate(records):
            sec, usec = stamps[i] if stamps else (1700000000 + i, 0)
            f.write(struct.pack("<IIII", sec, usec, len(data), wire))
            f.write(data)


def summary(stdout):
    """The per-port table: name -> dict of columns."""
    rows, header = {}, None
    for line in stdout.splitlines():
        words = line.split()
        if words[:2] == ["port", "name"]:
            header = words
            continue
        if header and len(words) == len(header) and words[0].isdigit():
            rows[words[1]] = dict(zip(header, words))
            for key in header[2:]:
                rows[words[1]][key] = int(rows[words[1]][key])
            rows[words[1]]["port"] = int(words[0])
    return rows


def control_lines(out):
    with open(os.path.join(out, "control.txt"), "rb") as f:
        data = f.read()
    check(data.endswith(b"\r\n"), "control.txt ends in a complete CR LF line")
    return data.decode().split("\r\n")[:-1]


def check_outputs(out, ports, rows, cpu="cpu", decode=True):
    """One Ethernet pcap per port; the host's sent count matches its frames;
    every frame decodes cleanly with checksum validation.  Frames punted to
    the CPU port carry a port number in front of the MAC pair, so only their
    count is checked."""
    for name in ports:
        path = os.path.join(out, name + ".pcap")
        check(os.path.exists(path), "output capture %s exists" % path)
        if not os.path.exists(path):
            continue
        with PcapReader(path) as reader:
            check(reader.linktype == 1, "%s is an Ethernet capture" % path)
            frames = list(reader)
        check(len(frames) == rows[name]["sent"],
              "%s holds %d frames, summary says sent %d" % (path, len(frames), rows[name]["sent"]))
        if name == cpu or not decode:
            continue
        tshark = subprocess.run(
            ["tshark", "-r", path, "-o", "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE",
             "-o", "tcp.check_checksum:TRUE", "-z", "expert,warn", "-q"],
            capture_output=True, text=True)
        check(tshark.returncode == 0, "tshark reads %s" % path)
        check("Malformed" not in tshark.stdout and "Bad checksum" not in tshark.stdout,
              "tshark finds no damaged frame in %s" % path)


def run_example(extra, out_name, commands=None):
    out = fresh(out_name)
    ex = example_dir()
    args = ["--port", "eth0=" + os.path.join(ex, "eth0.pcap"), "--port", "eth1=" + os.path.join(ex, "eth1.pcap"),
            "--port", "cpu", "--commands", commands or os.path.join(ex, "commands.txt"), "--out", out] + extra
    rc, stdout, stderr = run(args)
    check(rc == 0, "exit status 0 (got %d, stderr %r)" % (rc, stderr))
    return out, stdout, stderr


def case_example():
    # The committed captures are what the script writes.
    regen = tempfile.mkdtemp(dir=ARGS.work)
    subprocess.run(["/usr/bin/python3", os.path.join(ARGS.src, "examples", "make-example.py"), "--out", regen],
                   check=True)
    for name in ("eth0.pcap", "eth1.pcap"):
        with open(os.path.join(regen, "basic", name), "rb") as a, open(os.path.join(example_dir(), name), "rb") as b:
            check(a.read() == b.read(), "committed examples/basic/%s matches make-example.py" % name)

    # The arguments the developer entry point (tools/dev.sh example) uses.
    out = fresh("example")
    with open(os.path.join(example_dir(), "args")) as f:
        args = f.read().split()
    rc, stdout, stderr = run(args + ["--out", out, "--keep-rights"], cwd=ARGS.src)
    check(rc == 0, "exit status 0 (got %d, stderr %r)" % (rc, stderr))
    lines = control_lines(out)
    check(lines[:1] == ["platform qarel/pcap"], "control.txt starts with the platform line: %r" % lines[:1])
    announcement = lines[:lines.index("nomore") + 1] if "nomore" in lines else []
    check(announcement[2:6] == ["portname 0 eth0", "portname 1 eth1", "portname 2 cpu", "cpuport 2"],
          "announcement names the ports in order and the CPU port: %r" % announcement[2:6])
    # The stats request of the command file is answered before the host's
    # xcvrs request that closes the command phase.
    after = lines[len(announcement):]
    check("stats_end 0" in after and "xcvrs_end 0" in after and
          after.index("stats_end 0") < after.index("xcvrs_end 0"),
          "stats reply of the command file precedes the first xcvrs reply")
    check(after.count("xcvrs_end 0") == 2, "two xcvrs replies (after the commands, after the replay)")
    check("xcvrs_txt 0 output eth0.pcap" in after, "xcvrs reply carries the host's lines")
    # The host's counters in the stats reply: no frame was read before the replay.
    check("stats_txt 0 input_frames 0" in after, "stats reply is taken before the replay")

    rows = summary(stdout)
    check(set(rows) == {"eth0", "eth1", "cpu"}, "summary has one row per port: %r" % sorted(rows))
    if set(rows) != {"eth0", "eth1", "cpu"}:
        return
    expected = {"eth0": len(rdpcap(os.path.join(example_dir(), "eth0.pcap"))),
                "eth1": len(rdpcap(os.path.join(example_dir(), "eth1.pcap"))), "cpu": 0}
    for name, frames in expected.items():
        row = rows[name]
        check(row["input"] == frames, "%s: input %d == frames in its capture %d" % (name, row["input"], frames))
        check(row["rx"] == frames and row["hostdrop"] == 0, "%s: every frame reached the library" % name)
    check("cpu port 2 (cpu)" in stdout, "summary names the CPU port")
    check_outputs(out, expected, rows)


def case_rights():
    # Default: the library switches to group and user 1 (effective as root);
    # every output was opened before, so the run completes the same way.
    out, stdout, stderr = run_example([], "rights")
    rows = summary(stdout)
    check(rows.get("eth0", {}).get("rx") == 4 and rows.get("eth1", {}).get("rx") == 2,
          "all frames replayed after the switch of rights")
    check_outputs(out, ["eth0", "eth1", "cpu"], rows)
    check(control_lines(out).count("xcvrs_end 0") == 2, "control lines after the switch are kept")


def case_threads():
    for spread in ("port", "rr"):
        out, stdout, stderr = run_example(["--keep-rights", "--threads", "3", "--spread", spread, "--no-echo"],
                                          "threads-" + spread)
        rows = summary(stdout)
        check(rows.get("eth0", {}).get("rx") == 4 and rows.get("eth1", {}).get("rx") == 2,
              "--spread %s: every frame replayed once: %r" % (spread, rows))
        check("rx: " not in stdout, "--no-echo: no command echo")
        check_outputs(out, ["eth0", "eth1", "cpu"], rows)
    # Enough frames to wrap the per-thread queues many times over.
    work = fresh("threads-in")
    frame = bytes(Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / IP(src="10.0.0.1", dst="10.0.0.2")
                  / UDP(sport=1, dport=2) / Raw(bytes(18)))
    inputs = []
    for port, frames in (("a", 3001), ("b", 2003)):
        path = os.path.join(work, port + ".pcap")
        write_pcap(path, [(frame, len(frame))] * frames)
        inputs += ["--port", "%s=%s" % (port, path)]
    for threads, spread in (("1", "port"), ("4", "rr"), ("3", "port")):
        out = fresh("threads-many-%s-%s" % (threads, spread))
        rc, stdout, stderr = run(inputs + ["--port", "cpu", "--out", out, "--threads", threads, "--spread", spread,
                                           "--keep-rights", "--no-echo"])
        rows = summary(stdout)
        check(rc == 0 and rows.get("a", {}).get("rx") == 3001 and rows.get("b", {}).get("rx") == 2003,
              "%s threads, %s: every frame replayed exactly once: %r" % (threads, spread, rows))


def case_malformed():
    work = fresh("malformed-in")
    commands = os.path.join(work, "commands.txt")
    long_line = "route4_add_" + "9" * 20000
    lines = [
        b"portvrf_add_0_1",
        b"no_such_command_1_2_3",
        b"route4_add_not.an.address/xx_zz_0_1",
        b"neigh4_add_4096_10.0.0.1_zz:zz_1_-_0",
        b"_/_ _//__",
        b"stats_99",
        b"stats_-1",
        b"state_0_0",
        b"mtu_1_9000",
        b"_".join([b"x"] * 300),
        long_line.encode(),
        b"\x01\x02\xff\xfe binary",
        b"xcvrs_0",          # user requests for port 0 in three spellings
        b"xcvrs 0",
        b"xcvrs",
        b"xcvrs_1",
        b"xcvrs_00junk",
        b"portvrf_del_0",
    ]
    # Many lines after the user's requests: the replay must still wait for
    # all of them, so the closing stats request sees no frame read yet.
    lines += [b"route4_add_10.%d.%d.0/24_4096_0_1" % (i // 256, i % 256) for i in range(20000)]
    lines += [b"stats_0"]
    with open(commands, "wb") as f:
        f.write(b"\n".join(lines) + b"\r\n")
    out, stdout, stderr = run_example(["--keep-rights", "--no-echo"], "malformed", commands)
    warned = [l for l in stderr.splitlines() if "unknown command" in l]
    check(any(l.endswith("line 2: unknown command no") for l in warned),
          "a warning for the unknown command name, got %r" % warned)
    check(not any(l.endswith("unknown command route4") or l.endswith("unknown command xcvrs") for l in warned),
          "no warning for known command names, got %r" % warned)
    rows = summary(stdout)
    check(rows.get("eth0", {}).get("rx") == 4 and rows.get("eth1", {}).get("rx") == 2,
          "frames replayed after malformed lines")
    control = control_lines(out)
    # Four user requests for port 0 plus the host's two: every one answered,
    # and the host waited for all of them.
    check(control.count("xcvrs_end 0") == 6, "six xcvrs replies for port 0, got %d" % control.count("xcvrs_end 0"))
    check(control.count("xcvrs_end 1") == 1, "one xcvrs reply for port 1")
    check("stats_txt 0 input_frames 0" in control, "the replay started after the last command line")
    # Out-of-range ports get an empty reply: begin and end, nothing between.
    for port in ("99", "-1"):
        mine = [l for l in control if l.startswith("stats_") and l.split()[1:2] == [port]]
        check(mine == ["stats_beg " + port, "stats_end " + port],
              "empty reply for out-of-range port %s, got %r" % (port, mine))
    check_outputs(out, ["eth0", "eth1", "cpu"], rows)

    # Settings from the command file are visible to a later stats request.
    with open(commands, "wb") as f:
        f.write(b"state_0_0\nmtu_1_9000\nstats_0\nstats_1\n")
    out, stdout, stderr = run_example(["--keep-rights", "--no-echo"], "settings", commands)
    control = control_lines(out)
    check("stats_txt 0 admin_state 0" in control, "state command reached setState")
    check("stats_txt 1 mtu 9000" in control, "mtu command reached setMtu")


def case_truncated():
    work = fresh("truncated-in")
    source = os.path.join(example_dir(), "eth0.pcap")
    with open(source, "rb") as f:
        data = f.read()
    cut = os.path.join(work, "cut.pcap")
    with open(cut, "wb") as f:
        f.write(data[:-10])  # the last record loses its tail
    before = count_records(cut)
    check(before == count_records(source) - 1, "the cut capture lost exactly one record")
    out = fresh("truncated")
    rc, stdout, stderr = run(["--port", "eth0=" + cut, "--port", "cpu", "--out", out, "--keep-rights"])
    check(rc == 0, "truncated capture: exit 0 (got %d, %r)" % (rc, stderr))
    warnings = [l for l in stderr.splitlines() if "warning" in l]
    check(len(warnings) == 1 and cut in warnings[0], "one warning naming the file: %r" % warnings)
    rows = summary(stdout)
    check(rows.get("eth0", {}).get("rx") == before, "the %d frames before the damage are replayed" % before)
    check_outputs(out, ["eth0", "cpu"], rows)

    # Cut inside the file header: not a capture at all.
    with open(cut, "wb") as f:
        f.write(data[:10])
    rc, stdout, stderr = run(["--port", "eth0=" + cut, "--port", "cpu", "--out", out])
    check(rc == 2 and len(stderr.splitlines()) == 1 and cut in stderr, "header cut: exit 2 naming the file")


def case_oversize():
    # Frames of the largest size the buffer takes, one byte more, and one the
    # capture cut short.
    work = fresh("oversize-in")
    limit = 69632 - 512
    base = bytes(Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / IP(src="10.0.0.1", dst="10.0.0.2")
                 / UDP(sport=1, dport=2))
    big = base + bytes(limit - len(base))
    path = os.path.join(work, "big.pcap")
    write_pcap(path, [(big, len(big)), (big + b"\x00", len(big) + 1), (base, len(base) + 100), (base, len(base))])
    out = fresh("oversize")
    rc, stdout, stderr = run(["--port", "eth0=" + path, "--port", "cpu", "--out", out, "--keep-rights"])
    check(rc == 0, "oversize: exit 0 (got %d, %r)" % (rc, stderr))
    rows = summary(stdout)
    eth0 = rows.get("eth0", {})
    check(eth0.get("input") == 4 and eth0.get("rx") == 2 and eth0.get("hostdrop") == 2,
          "too long and cut-short frames are dropped by the host: %r" % eth0)
    check(len([l for l in stderr.splitlines() if "warning" in l and path in l]) == 1, "one warning for the skips")


def case_badargs():
    work = fresh("badargs")
    ex = example_dir()
    eth0 = "eth0=" + os.path.join(ex, "eth0.pcap")
    out = os.path.join(work, "out")
    afile = os.path.join(work, "plain-file")
    with open(afile, "w") as f:
        f.write("not a capture\n")
    raw = os.path.join(work, "raw.pcap")
    write_pcap(raw, [(bytes(IP(src="10.0.0.1", dst="10.0.0.2")), 20)], linktype=101)
    cases = [
        ([], "no data port"),
        (["--port", "cpu"], "--out"),
        (["--bogus", "--port", "cpu", "--out", out], "--bogus"),
        (["--port", "cpu", "--out", out, "stray"], "stray"),
        (["--port", "cpu", "--port", "cpu", "--out", out], "twice"),
        (["--port", "a b", "--out", out], "a b"),
        (["--port", "../x", "--out", out], "../x"),
        (["--port", "eth0=", "--port", "cpu", "--out", out], "eth0="),
        (["--port", eth0, "--out", out], "CPU port"),
        (["--port", eth0, "--port", "cpu", "--cpu", "7", "--out", out], "--cpu 7"),
        (["--port", eth0, "--port", "cpu", "--cpu", "nope", "--out", out], "--cpu nope"),
        (["--port", "eth0=" + os.path.join(work, "missing.pcap"), "--port", "cpu", "--out", out], "missing.pcap"),
        (["--port", "eth0=" + afile, "--port", "cpu", "--out", out], "plain-file"),
        (["--port", "eth0=" + raw, "--port", "cpu", "--out", out], "not an Ethernet capture"),
        (["--port", "cpu", "--commands", os.path.join(work, "missing.txt"), "--out", out], "missing.txt"),
        (["--port", "cpu", "--commands", work, "--out", out], work),
        (["--port", "cpu", "--out", afile], "not a directory"),
        (["--port", "cpu", "--out", out, "--threads", "0"], "--threads 0"),
        (["--port", "cpu", "--out", out, "--threads", "many"], "--threads many"),
        (["--port", "cpu", "--out", out, "--threads"], "--threads"),
        (["--port", "cpu", "--out", out, "--spread", "random"], "--spread random"),
        (["--port", "cpu", "--out", out, "--batch", "0"], "--batch 0"),
        (["--port", "cpu", "--out", out, "--batch", "257"], "--batch 257"),
    ]
    for args, needle in cases:
        rc, stdout, stderr = run(args)
        lines = stderr.splitlines()
        check(rc == 2, "%r: exit 2 (got %d)" % (args, rc))
        check(len(lines) == 1 and lines[0].startswith("qarel-pcap: ") and needle in lines[0],
              "%r: one error line naming %r, got %r" % (args, needle, lines))
    # An output that would overwrite an input is refused and the input kept.
    clash = fresh("clash")
    shutil.copy(os.path.join(ex, "eth0.pcap"), os.path.join(clash, "eth0.pcap"))
    shutil.copy(os.path.join(ex, "commands.txt"), os.path.join(clash, "control.txt"))
    for args, needle in (
            (["--port", "eth0=" + os.path.join(clash, "eth0.pcap"), "--port", "cpu", "--out", clash], "eth0.pcap"),
            (["--port", "cpu", "--commands", os.path.join(clash, "control.txt"), "--out", clash], "control.txt")):
        rc, stdout, stderr = run(args)
        check(rc == 2 and len(stderr.splitlines()) == 1 and "overwrite" in stderr and needle in stderr,
              "%r: refused to overwrite an input: %r" % (args, stderr))
    with open(os.path.join(clash, "eth0.pcap"), "rb") as a, open(os.path.join(ex, "eth0.pcap"), "rb") as b:
        check(a.read() == b.read(), "the input capture is left intact")
    rc, stdout, stderr = run(["--help"])
    check(rc == 0 and stdout.startswith("usage: qarel-pcap") and "--keep-rights" in stdout, "--help prints usage")
    # A cpu port given by number.
    out2 = fresh("cpu-number")
    rc, stdout, stderr = run(["--port", eth0, "--port", "punt", "--cpu", "1", "--out", out2, "--keep-rights"])
    check(rc == 0 and "cpu port 1 (punt)" in stdout, "--cpu by number")
    check("cpuport 1" in control_lines(out2), "announced CPU port given by number")


def case_counters():
    # --wait-counters: the last per-second report in control.txt shows the
    # counters the summary prints.
    out, stdout, stderr = run_example(["--keep-rights", "--no-echo", "--wait-counters"], "counters")
    rows = summary(stdout)
    control = control_lines(out)
    for name in ("eth0", "eth1", "cpu"):
        row = rows.get(name)
        check(row is not None, "summary row for %s" % name)
        if row is None:
            continue
        reports = [l.split() for l in control if l.startswith("counter %d " % row["port"])]
        check(len(reports) >= 2, "%s: at least two counter reports" % name)
        if reports:
            last = reports[-1]
            check(int(last[2]) == row["rx"] and int(last[4]) == row["tx"] and int(last[6]) == row["drop"],
                  "%s: last counter line %r matches the summary %r" % (name, last, row))
        check(("state %d 1" % row["port"]) in control, "%s reported up" % name)


def case_content():
    # Frames reach the output captures byte for byte, stamped with the time of
    # the input frame being processed; frames sent by commands carry the time
    # of the first input frame.
    ex = example_dir()
    work = fresh("content-in")
    injected = bytes(Ether(src="02:00:00:00:02:fe", dst="02:00:00:00:02:01") / IP(src="10.0.2.254", dst="10.0.2.1")
                     / UDP(sport=5, dport=6) / Raw(b"from the control plane"))
    commands = os.path.join(work, "commands.txt")
    with open(os.path.join(ex, "commands.txt")) as f:
        text = f.read()
    with open(commands, "w") as f:
        f.write(text + "packout_add_2_%d_1_0_-1_0_%s\n" % (len(injected), injected.hex()))
    out, stdout, stderr = run_example(["--keep-rights", "--no-echo"], "content", commands)
    rows = summary(stdout)
    check_outputs(out, ["eth0", "eth1", "cpu"], rows)

    inputs = {}  # port -> [(time, bytes)]
    for port, name in ((0, "eth0"), (1, "eth1")):
        inputs[port] = [(round(float(p.time), 6), bytes(p)) for p in rdpcap(os.path.join(ex, name + ".pcap"))]
    first = min(t for frames in inputs.values() for t, _ in frames)
    stamps = {t for frames in inputs.values() for t, _ in frames}

    sent = [(round(float(p.time), 6), bytes(p)) for p in rdpcap(os.path.join(out, "eth1.pcap"))]
    copies = [t for t, data in sent if data == injected]
    check(copies == [first, first], "two injected copies on eth1 stamped with the first input time: %r" % copies)
    for name in ("eth0", "eth1"):
        for t, data in rdpcap_frames(os.path.join(out, name + ".pcap")):
            check(t in stamps, "%s frame stamped %r, the time of an input frame" % (name, t))

    # Punted frames: the receiving port in front of the frame, and the time of
    # the frame that was punted.
    punts = rdpcap_frames(os.path.join(out, "cpu.pcap"))
    check(len(punts) >= 1, "the example's ARP request is punted")
    for t, data in punts:
        port = struct.unpack(">I", data[:4])[0]
        check((t, data[4:]) in inputs.get(port, []),
              "punt %s at %r is an input frame of port %d with its time" % (data[:16].hex(), t, port))


def case_hostile():
    # Random and truncated frames with the ethertypes the pipeline handles, on
    # routed ports with a VLAN and a default route: all replayed, no crash, and
    # no frame ends twice (dropped, punted or sent; egress drops are silent).
    import random
    rng = random.Random(7)
    types = [0x0800, 0x86dd, 0x8100, 0x88a8, 0x8847, 0x8848, 0x8864, 0x8863, 0x88e5, 0x894f, 0x8942, 0x6558,
             0x0806, 0x9100]
    records = []
    for i in range(3000):
        frame = bytearray(rng.getrandbits(8) for _ in range(rng.randint(0, 140)))
        if len(frame) >= 14 and rng.random() < 0.8:
            frame[12:14] = struct.pack(">H", rng.choice(types))
            if len(frame) >= 18 and frame[12:14] in (b"\x81\x00", b"\x88\xa8"):
                frame[16:18] = struct.pack(">H", rng.choice(types))
        records.append((bytes(frame), len(frame)))
    work = fresh("hostile-in")
    path = os.path.join(work, "hostile.pcap")
    write_pcap(path, records)
    commands = os.path.join(work, "commands.txt")
    with open(commands, "w") as f:
        f.write("portvrf_add_0_1\nportvrf_add_1_1\nportvlan_add_5_0_10\nportvrf_add_5_1\n"
                "myaddr4_add_10.0.1.254/32_-1_1\n"
                "neigh4_add_4096_10.0.1.1_02:00:00:00:01:01_1_02:00:00:00:01:fe_0\n"
                "route4_add_0.0.0.0/0_4096_0_1\n")
    for threads in ("1", "2"):
        out = fresh("hostile-%s" % threads)
        rc, stdout, stderr = run(["--port", "eth0=" + path, "--port", "eth1=" + path, "--port", "cpu",
                                  "--commands", commands, "--out", out, "--keep-rights", "--no-echo",
                                  "--threads", threads])
        check(rc == 0, "hostile frames, %s threads: exit 0 (got %d, %r)" % (threads, rc, stderr[-500:]))
        rows = summary(stdout)
        if set(rows) != {"eth0", "eth1", "cpu"}:
            check(False, "summary rows: %r" % rows)
            continue
        check(rows["eth0"]["rx"] == 3000 and rows["eth1"]["rx"] == 3000, "every frame received")
        punts = rdpcap_frames(os.path.join(out, "cpu.pcap"))
        check(all(len(d) >= 4 and struct.unpack(">I", d[:4])[0] in (0, 1) for _, d in punts),
              "every punt names a receiving data port")
        ended = rows["eth0"]["drop"] + rows["eth1"]["drop"] + len(punts) + rows["eth0"]["sent"] + rows["eth1"]["sent"]
        check(ended <= 6000, "no frame ends twice: %d endings for 6000 frames" % ended)
        # Random payloads forwarded as they came need not decode cleanly.
        check_outputs(out, ["eth0", "eth1"], rows, decode=False)


def burst_inputs(work):
    """Two captures of many frames for the router example's commands, with
    interleaved times (some equal across the ports), so that the bursts mix
    the ports: routed frames (each of its own length and with its number in
    the payload), punts (unknown ethertype, own address), a frame without a
    route and frames the capture cut short (host drops).  Returns the --port
    arguments and the replay in order: (number, port, stamp, bytes or None
    for a host drop, kind)."""
    from scapy.all import IPv6
    macs = {0: ("02:00:00:00:01:01", "02:00:00:00:01:fe"), 1: ("02:00:00:00:02:01", "02:00:00:00:02:fe")}
    far = {0: "10.0.2.1", 1: "10.0.1.1"}
    frames = {0: [], 1: []}
    for port, count in ((0, 150), (1, 120)):
        host, router = macs[port]
        for k in range(count):
            # Every frame has a length of its own: the trace names it.
            pad = Raw(b"%d:%04d:" % (port, k) + bytes(2 * k + port))
            if k % 11 == 5:
                kind, pkt = "cut", Ether(src=host, dst=router) / IP(src="10.9.9.9", dst=far[port]) / UDP() / pad
            elif k % 13 == 7:
                kind, pkt = "punt", Ether(src=host, dst=router, type=0x88b5) / pad
            elif k % 17 == 3:
                own = "10.0.1.254" if port == 0 else "10.0.2.254"
                kind, pkt = "punt", Ether(src=host, dst=router) / IP(src="10.9.9.9", dst=own) / UDP() / pad
            elif k == 40:
                kind, pkt = "noroute", Ether(src=host, dst=router) / IP(src="10.9.9.9", dst="203.0.113.9") / UDP() / pad
            elif k % 5 == 2:
                kind, pkt = "routed", (Ether(src=host, dst=router)
                                       / IPv6(src="2001:db8:%d::1" % (port + 1), dst="2001:db8:%d::1" % (2 - port))
                                       / UDP(sport=1000 + k, dport=7) / pad)
            else:
                kind, pkt = "routed", (Ether(src=host, dst=router) / IP(src="10.9.9.9", dst=far[port], ttl=64)
                                       / UDP(sport=1000 + k, dport=7) / pad)
            # eth1's frames fall between eth0's, every tenth at the same time.
            usec = 1000 * k + (0 if k % 10 == 0 else 500 * port)
            frames[port].append(((1700000000 + usec // 1000000, usec % 1000000), bytes(pkt), kind))
    args = []
    for port, name in ((0, "eth0"), (1, "eth1")):
        path = os.path.join(work, name + ".pcap")
        records = [(data[:30], len(data)) if kind == "cut" else (data, len(data)) for _, data, kind in frames[port]]
        write_pcap(path, records, stamps=[stamp for stamp, _, _ in frames[port]])
        args += ["--port", "%s=%s" % (name, path)]
    merged = sorted(((stamp, port, i) for port in frames for i, (stamp, _, _) in enumerate(frames[port])))
    replay = []
    for number, (stamp, port, i) in enumerate(merged, 1):
        _, data, kind = frames[port][i]
        replay.append((number, port, stamp[0] + stamp[1] / 1e6, None if kind == "cut" else data, kind))
    return args, replay


def case_bursts():
    # Frames go to the library in bursts: whatever the burst size, every
    # output capture, the trace and the summary are the same bytes, every
    # routed frame leaves once, in replay order, with its input's time, and
    # every traced frame carries its replay number.
    from scapy.all import IPv6
    work = fresh("bursts-in")
    inputs, replay = burst_inputs(work)
    commands = os.path.join(ARGS.src, "examples", "router", "commands.txt")
    runs = {}
    for batch in ("1", "5", "32", "256"):
        out = fresh("bursts-%s" % batch)
        rc, stdout, stderr = run(inputs + ["--port", "cpu", "--commands", commands, "--out", out, "--keep-rights",
                                           "--no-echo", "--batch", batch, "--trace", "1000"])
        check(rc == 0, "--batch %s: exit 0 (got %d, %r)" % (batch, rc, stderr[-500:]))
        files = {}
        for name in ("eth0.pcap", "eth1.pcap", "cpu.pcap", "trace.txt"):
            with open(os.path.join(out, name), "rb") as f:
                files[name] = f.read()
        runs[batch] = (out, stdout[stdout.index("port name"):] if "port name" in stdout else stdout, files)
    reference = runs["1"]
    for batch, (out, table, files) in runs.items():
        for name, data in files.items():
            check(data == reference[2][name], "--batch %s: %s is the same as with --batch 1" % (batch, name))
        check(table == reference[1], "--batch %s: the same summary as with --batch 1" % batch)

    out, _, files = runs["32"]
    rows = summary(runs["32"][1])
    check_outputs(out, ["eth0", "eth1", "cpu"], rows)
    cut = {p: sum(1 for r in replay if r[1] == p and r[4] == "cut") for p in (0, 1)}
    for port, name in ((0, "eth0"), (1, "eth1")):
        row = rows.get(name, {})
        check(row.get("input") == sum(1 for r in replay if r[1] == port) and row.get("hostdrop") == cut[port],
              "%s: every frame read once, the cut ones dropped by the host: %r" % (name, row))
    # Routed frames of port p leave on the other port, in replay order, each
    # with its input's time, hop count one lower and the neighbour's MACs.
    for port, name in ((0, "eth1"), (1, "eth0")):
        want = [(t, data) for _, p, t, data, kind in replay if p == port and kind == "routed"]
        got = [(round(float(p.time), 6), p) for p in rdpcap(os.path.join(out, name + ".pcap"))]
        check(len(got) == len(want), "%s: %d routed frames, got %d" % (name, len(want), len(got)))
        for (t_in, data), (t_out, pkt) in zip(want, got):
            sent = Ether(data)
            inner = sent[IP] if IP in sent else sent[IPv6]
            out_inner = pkt[IP] if IP in pkt else pkt[IPv6] if IPv6 in pkt else None
            same = (out_inner is not None and bytes(out_inner[Raw].load) == bytes(inner[Raw].load)
                    and round(t_in, 6) == t_out)
            check(same, "%s: frame %r leaves in order with time %r (got %r)" % (name, bytes(inner[Raw].load)[:7],
                                                                               round(t_in, 6), t_out))
            if not same:
                break
            hops = (inner.ttl, out_inner.ttl) if IP in sent else (inner.hlim, out_inner.hlim)
            check(hops[1] == hops[0] - 1, "%s: hop count %d -> %d" % (name, hops[0], hops[1]))
    # Punts (some are over the punt budget and dropped): each an input frame
    # of the port named in front, with its time and payload, in replay
    # order, once.
    import re
    marker = re.compile(rb"[01]:[0-9]{4}:")
    by_marker = {}
    for number, p, t, data, kind in replay:
        if data is not None:
            m = marker.search(data)
            by_marker[data[m.start():m.end()]] = (number, p, t, data[m.start():])
    seen = []
    for t, data in rdpcap_frames(os.path.join(out, "cpu.pcap")):
        m = marker.search(data)
        entry = by_marker.get(data[m.start():m.end()]) if m else None
        port = struct.unpack(">I", data[:4])[0]
        check(entry is not None and entry[1] == port and round(entry[2], 6) == t and data[m.start():] == entry[3],
              "punt %r at %r is an input frame of port %d with its time" % (data[4:40].hex(), t, port))
        if entry is not None:
            seen.append(entry[0])
    check(len(seen) > 10 and seen == sorted(set(seen)), "punts leave in replay order, each once: %r" % seen)

    # The trace: one block per frame that reached the library, numbered with
    # its place in the replay (frames the host dropped leave gaps), naming
    # its input port and length.
    trace = {}
    for line in files["trace.txt"].decode().splitlines():
        words = line.split()
        if words[:1] == ["frame"] and len(words) == 7:
            trace[int(words[1])] = (int(words[3]), int(words[6]))
    want = {number: (p, len(data)) for number, p, _, data, kind in replay if data is not None}
    check(trace == want, "traced frames carry their replay numbers: %d blocks, %d wrong or missing" %
          (len(trace), len(set(want.items()) ^ set(trace.items()))))

    # Several threads: the frames of one port stay in order on its thread.
    out = fresh("bursts-threads")
    rc, stdout, stderr = run(inputs + ["--port", "cpu", "--commands", commands, "--out", out, "--keep-rights",
                                       "--no-echo", "--threads", "2"])
    check(rc == 0, "two threads: exit 0 (got %d, %r)" % (rc, stderr[-500:]))
    for port, name in ((0, "eth1"), (1, "eth0")):
        want = [(round(t, 6), bytes(Ether(data)[Raw].load)) for _, p, t, data, kind in replay
                if p == port and kind == "routed"]
        got = [(round(float(p.time), 6), bytes(p[Raw].load)) for p in rdpcap(os.path.join(out, name + ".pcap"))]
        check(got == want, "two threads: %s holds the routed frames of port %d in order" % (name, port))


def rdpcap_frames(path):
    return [(round(float(p.time), 6), bytes(p)) for p in rdpcap(path)]


def case_writefail():
    # An output that cannot be written makes the run fail, naming the file.
    ex = example_dir()
    for name in ("eth1.pcap", "control.txt"):
        out = fresh("writefail-" + name)
        os.symlink("/dev/full", os.path.join(out, name))
        rc, stdout, stderr = run(["--port", "eth0=" + os.path.join(ex, "eth0.pcap"), "--port", "eth1", "--port", "cpu",
                                  "--out", out, "--keep-rights", "--no-echo"])
        errors = [l for l in stderr.splitlines() if l.startswith("qarel-pcap: error")]
        check(rc == 1 and len(errors) == 1 and name in errors[0],
              "%s not writable: exit 1 naming it (got %d, %r)" % (name, rc, stderr))


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--src", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    ARGS = parser.parse_args()
    ARGS.work = os.path.join(ARGS.work, ARGS.case)
    os.makedirs(ARGS.work, exist_ok=True)
    CASES[ARGS.case]()
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
