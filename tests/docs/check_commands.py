#!/usr/bin/python3
"""docs/commands.md against the code.

- every command of runtime/commands.def has an entry (a "### `name`" heading,
  one or more names per heading) and every name in such a heading is a
  command;
- every "Example:" line of an entry starts with one of the entry's names;
- every capability word the data plane announces is in the capability table;
- every drop and punt reason of core/trace.cpp is in its table, and only those;
- every reason declared in core/trace.h is counted somewhere in the library;
- every host and tool directory has a README.md;
- with a qarel-pcap binary given, every example line is run through the
  library and none of them is refused.

  check_commands.py SOURCE_DIR [QAREL_PCAP]
"""
import os
import re
import subprocess
import sys
import tempfile

src = sys.argv[1]
pcap = sys.argv[2] if len(sys.argv) > 2 else None
failures = []

defined = re.findall(r"^QAREL_COMMAND\((\w+),", open(os.path.join(src, "runtime/commands.def")).read(), re.M)
doc = open(os.path.join(src, "docs/commands.md")).read()

entries = {}  # heading names -> list of example lines
current = None
for line in doc.splitlines():
    if line.startswith("### "):
        current = tuple(re.findall(r"`([^`]+)`", line))
        if not current:
            current = None
            continue
        entries[current] = []
    elif line.startswith("## "):
        current = None
    elif current is not None:
        entries[current].append(line)

documented = [n for names in entries for n in names]
for name in defined:
    if name not in documented:
        failures.append(f"command {name} (runtime/commands.def) has no entry in docs/commands.md")
for name in documented:
    if name not in defined:
        failures.append(f"docs/commands.md has an entry for {name}, which is no command of runtime/commands.def")
for name in set(documented):
    if documented.count(name) > 1:
        failures.append(f"docs/commands.md has {documented.count(name)} entries for {name}")

examples = []
for names, lines in entries.items():
    text = " ".join(lines)
    found = re.findall(r"Example[^:]*:\s*`([^`]+)`", text)
    if not found:
        failures.append(f"entry {', '.join(names)} has no example line")
    for ex in found:
        token0 = re.split(r"[_ /]", ex, maxsplit=1)[0]
        if token0 not in names:
            failures.append(f"example {ex!r} is under the entry {', '.join(names)}")
        examples.append(ex)

startup = open(os.path.join(src, "runtime/startup.h")).read()
caps = " ".join(re.findall(r'"([^"]*)"', startup.split("kCapabilities", 1)[1].split(";", 2)[0] + ";" +
                                        startup.split("kCryptoCapabilities", 1)[1].split(";", 1)[0])).split()
table = re.search(r"### Capability words\n(.*?)\n## ", doc, re.S).group(1)
table_words = set(w for row in table.splitlines() if row.startswith("| `")
                  for w in re.findall(r"`([^`]+)`", row.split("|")[1]))
if len(caps) < 50:
    failures.append(f"read only {len(caps)} capability words from runtime/startup.h")
for w in caps:
    if w not in table_words:
        failures.append(f"capability word {w} is not in the capability table of docs/commands.md")
for w in table_words - set(caps):
    failures.append(f"the capability table names {w}, which the data plane does not announce")

# Every drop and punt reason the data plane exports is in its table, and
# only those.
trace = open(os.path.join(src, "core/trace.cpp")).read()
for kind, var in (("Drop", "kDropNames"), ("Punt", "kPuntNames")):
    code = re.findall(r'"([a-z]+)"', re.search(var + r"\[\] = \{(.*?)\};", trace, re.S).group(1))
    table = re.search(kind + r" reasons:\n\n(.*?)\n\n", doc, re.S)
    words = set(re.findall(r"^\| `([a-z]+)` \|", table.group(1), re.M)) if table else set()
    if len(code) < 5:
        failures.append(f"read only {len(code)} {kind.lower()} reasons from core/trace.cpp")
    for w in code:
        if w not in words:
            failures.append(f"{kind.lower()} reason {w} (core/trace.cpp) is not in the table of docs/commands.md")
    for w in words - set(code):
        failures.append(f"docs/commands.md names the {kind.lower()} reason {w}, which core/trace.cpp does not have")

# Every declared reason is counted somewhere in the library: a reason nothing
# uses would stay 0 while its frames count under another.
header = open(os.path.join(src, "core/trace.h")).read()
library = ""
for top in ("core", "runtime", "state", "ingress", "egress", "telemetry"):
    for name in sorted(os.listdir(os.path.join(src, top))):
        if name.endswith((".cpp", ".h")) and not (top == "core" and name.startswith("trace.")):
            library += open(os.path.join(src, top, name)).read()
for kind in ("Drop", "Punt"):
    body = re.search(r"enum class " + kind + r"Reason : \w+ \{(.*?)\};", header, re.S).group(1)
    reasons = [r for r in re.findall(r"^\s*(\w+),", body, re.M) if r != "Count"]
    if len(reasons) < 5:
        failures.append(f"read only {len(reasons)} {kind.lower()} reasons from core/trace.h")
    for r in reasons:
        if not re.search(r"\b" + kind + r"Reason::" + r + r"\b", library):
            failures.append(f"{kind}Reason::{r} (core/trace.h) is declared but nothing counts under it")

# Every host and tool that users run has a README.
for top in ("hosts", "tools"):
    for d in sorted(os.listdir(os.path.join(src, top))):
        path = os.path.join(src, top, d)
        if d in ("common", "test") or not os.path.isfile(os.path.join(path, "CMakeLists.txt")):
            continue
        if not os.path.isfile(os.path.join(path, "README.md")):
            failures.append(f"{top}/{d} has no README.md")

if pcap and not failures:
    with tempfile.TemporaryDirectory() as work:
        cmds = os.path.join(work, "commands.txt")
        with open(cmds, "w") as f:
            for ex in examples:
                if ex != "quit":
                    f.write(ex + "\n")
        args = [pcap]
        for i in range(8):
            args += ["--port", f"eth{i}"]
        args += ["--port", "cpu", "--commands", cmds, "--out", os.path.join(work, "out"), "--no-echo"]
        run = subprocess.run(args, capture_output=True, text=True, timeout=120)
        if run.returncode != 0:
            failures.append(f"qarel-pcap with the examples exited {run.returncode}: {run.stderr}")
        for line in run.stderr.splitlines():
            if "refused" in line or "unknown" in line:
                failures.append(f"an example line is refused: {line}")
        print(f"ran {len(examples) - examples.count('quit')} example lines through qarel-pcap")

for f in failures:
    print("FAIL:", f)
print(f"{len(set(documented))} commands documented, {len(examples)} examples, {len(caps)} capability words")
sys.exit(1 if failures else 0)
