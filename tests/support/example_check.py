"""Shared steps of the checks that replay an example through qarel-pcap:
failure collection, tshark with checksum validation, the committed captures
against the generator, and the run with its per-port summary."""
import os
import shutil
import subprocess
import tempfile

FAILURES = []


def check(condition, message):
    if not condition:
        FAILURES.append(message)
        print("FAIL: " + message)


def tshark(path, fields):
    cmd = ["tshark", "-n", "-r", path, "-o", "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE",
           "-o", "tcp.check_checksum:TRUE", "-T", "fields", "-E", "separator=/s", "-E", "occurrence=a",
           "-E", "aggregator=,"]
    for f in fields:
        cmd += ["-e", f]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    return out.splitlines()


def check_committed_captures(src, work, name, captures):
    """The committed captures of examples/NAME are what the generator writes."""
    regen = tempfile.mkdtemp(dir=work)
    subprocess.run(["/usr/bin/python3", os.path.join(src, "examples", "make-example.py"), "--out", regen, name],
                   check=True)
    for capture in captures:
        with open(os.path.join(regen, name, capture), "rb") as a, \
                open(os.path.join(src, "examples", name, capture), "rb") as b:
            check(a.read() == b.read(), "committed examples/%s/%s matches make-example.py" % (name, capture))


def run_example(binary, src, work, name):
    """Runs qarel-pcap with examples/NAME/args into WORK/out.  Returns the
    output folder and the summary rows by port name (input, rx, tx, sent,
    drop, hostdrop), or None when the run failed."""
    out = os.path.join(work, "out")
    shutil.rmtree(out, ignore_errors=True)
    with open(os.path.join(src, "examples", name, "args")) as f:
        run_args = f.read().split()
    proc = subprocess.run([binary] + run_args + ["--out", out, "--keep-rights", "--no-echo"], cwd=src,
                          capture_output=True, text=True, timeout=60)
    check(proc.returncode == 0, "exit status 0 (got %d, stderr %r)" % (proc.returncode, proc.stderr))
    if proc.returncode != 0:
        return out, None
    rows = {}
    for line in proc.stdout.splitlines():
        words = line.split()
        if len(words) == 8 and words[0].isdigit():
            rows[words[1]] = [int(w) for w in words[2:]]
    return out, rows
