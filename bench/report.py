#!/usr/bin/python3
"""Turns the JSON output of the qarel benchmarks into one table.

Every row is a figure of this run, the reference it is compared with (another
figure of the same run, or an external implementation measured in the same
process on the same data) and the ratio of the two.  Absolute numbers on a
shared machine are noise; the ratios are the result.

    report.py [--out RESULTS.md] [--command CMD] [--records FILE] FILE.json...
"""
import argparse
import datetime
import json
import os
import platform
import re
import subprocess
import sys


def load(paths):
    """Benchmark runs by name, and the earliest start time of the files."""
    runs = {}
    started = []
    for path in paths:
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            print(f"report: cannot read {path}: {e}", file=sys.stderr)
            continue
        if data.get("context", {}).get("date"):
            started.append(data["context"]["date"])
        for b in data.get("benchmarks", []):
            # One-shot runs carry their iteration count and timing mode in
            # the name; the table names them without.
            name = re.sub(r"/(iterations:\d+|manual_time)", "", b.get("run_name", b["name"]))
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") == "median":
                    runs[name] = b
            elif name not in runs or runs[name].get("run_type") != "aggregate":
                runs[name] = b
    return runs, min(started) if started else None


def fwd(kind, frame, threads=1):
    return f"fwd/{kind}/frame:{frame}/real_time/threads:{threads}"


class Figure:
    def __init__(self, runs):
        self.runs = runs

    def value(self, name, field):
        b = self.runs.get(name)
        if b is None:
            return None, "not run"
        if b.get("error_occurred"):
            return None, b.get("error_message", "error")
        v = b.get(field)
        if v is None:
            return None, f"no {field}"
        return float(v), None


def fmt(v, unit):
    if v is None:
        return "n/a"
    if unit == "Mpps":
        return f"{v / 1e6:.2f} Mpps"
    if unit == "M/s":
        return f"{v / 1e6:.2f} M/s"
    if unit == "k/s":
        return f"{v / 1e3:.0f} k/s" if v >= 1e5 else f"{v / 1e3:.1f} k/s"
    if unit == "B":
        return f"{v:.0f} B"
    return f"{v:.3g}"


def build_rows(runs, records):
    f = Figure(runs)
    rows = []

    def row(figure, ours, ref, ref_label, unit, scale=1.0):
        """ours/ref: (benchmark name, field) or a number; ratio = ours / (ref * scale)."""
        def get(x):
            if x is None:
                return None, None
            if isinstance(x, tuple):
                return f.value(*x)
            return float(x), None
        ov, oerr = get(ours)
        rv, rerr = get(ref)
        if rv is not None:
            rv *= scale
        ratio = "-"
        if ov is not None and rv:
            r = ov / rv
            ratio = f"{r:.2f}" if r >= 0.1 else f"{r:.2g}"
        note = oerr or rerr or ""
        rows.append((figure, fmt(ov, unit), (fmt(rv, unit) + f" ({ref_label})") if ref is not None else "-", ratio, note))

    ips = "items_per_second"
    base4 = (fwd("ipv4/routes:1000", 64), ips)
    # Forwarding, one core.
    row("IPv4 forwarding, 1k routes, 64 B", base4, None, "", "Mpps")
    row("IPv4 forwarding, 1M routes, 64 B", (fwd("ipv4/routes:1000000", 64), ips), base4, "1k routes", "Mpps")
    # One frame per call against the bare forwarder doing one lookup per
    # call; the burst entry against its bulk form, at every table size.
    row("IPv4 forwarding, 1M routes, 64 B, vs bare rte_fib, one lookup a call", (fwd("ipv4/routes:1000000", 64), ips),
        ("fwd/ipv4/routes:1000000/bare_rte_fib_single/frame:64/real_time", ips),
        "bare rte_fib dir24_8 forwarder, one lookup a call", "Mpps")
    for routes, label in ((1000, "1k"), (10000, "10k"), (100000, "100k"), (1000000, "1M")):
        burst = f"burst/ipv4/routes:{routes}/frame:64/real_time"
        if routes in (1000, 1000000):
            burst += "/threads:1"
        row(f"IPv4 forwarding, {label} routes, 64 B, burst of 32, vs bare rte_fib", (burst, ips),
            (f"fwd/ipv4/routes:{routes}/bare_rte_fib/frame:64/real_time", ips),
            "bare rte_fib dir24_8 forwarder, bulk of 32", "Mpps")
    row("IPv4 forwarding, 1M routes, 64 B, burst of 32, 8 threads, vs bare rte_fib 8 threads",
        ("burst/ipv4/routes:1000000/frame:64/real_time/threads:8", ips),
        ("fwd/ipv4/routes:1000000/bare_rte_fib/frame:64/real_time/threads:8", ips),
        "bare rte_fib dir24_8 forwarder, 8 threads", "Mpps")
    row("IPv4 forwarding, 1k routes, 1500 B", (fwd("ipv4/routes:1000", 1500), ips), base4, "64 B", "Mpps")
    row("IPv4 forwarding, 1M routes, 1500 B", (fwd("ipv4/routes:1000000", 1500), ips),
        (fwd("ipv4/routes:1000000", 64), ips), "64 B", "Mpps")
    row("IPv6 forwarding, 1k routes, 64 B", (fwd("ipv6/routes:1000", 64), ips), base4, "IPv4 1k", "Mpps")
    row("IPv6 forwarding, 250k routes, 64 B", (fwd("ipv6/routes:250000", 64), ips),
        (fwd("ipv6/routes:1000", 64), ips), "IPv6 1k", "Mpps")
    # The bare rte_fib6 forwarder, one lookup per frame and bulk lookups of 32.
    row("IPv6 forwarding, 250k routes, 64 B, vs bare rte_fib6 one lookup a frame", (fwd("ipv6/routes:250000", 64), ips),
        ("fwd/ipv6/routes:250000/bare_rte_fib6/frame:64/real_time", ips), "bare rte_fib6 trie forwarder, one a call",
        "Mpps")
    row("IPv6 forwarding, 250k routes, 64 B, burst of 32, vs bare rte_fib6",
        ("burst/ipv6/routes:250000/frame:64/real_time/threads:1", ips),
        ("burst/ipv6/routes:250000/bare_rte_fib6/frame:64/real_time", ips), "bare rte_fib6 trie forwarder, bulk of 32",
        "Mpps")
    row("IPv6 forwarding, 1k routes, 1500 B", (fwd("ipv6/routes:1000", 1500), ips),
        (fwd("ipv6/routes:1000", 64), ips), "64 B", "Mpps")
    row("IPv6 forwarding, 250k routes, 1500 B", (fwd("ipv6/routes:250000", 1500), ips),
        (fwd("ipv6/routes:250000", 64), ips), "64 B", "Mpps")
    row("MPLS swap, 1k labels, 64 B", (fwd("mpls/swap", 64), ips), base4, "IPv4 1k", "Mpps")
    row("MPLS swap, 1k labels, 1500 B", (fwd("mpls/swap", 1500), ips), (fwd("mpls/swap", 64), ips), "64 B", "Mpps")
    row("Bridging, 2k MACs, 64 B", (fwd("bridge/macs:2000", 64), ips), base4, "IPv4 1k", "Mpps")
    row("Bridging, 2k MACs, 1500 B", (fwd("bridge/macs:2000", 1500), ips),
        (fwd("bridge/macs:2000", 64), ips), "64 B", "Mpps")
    # Filters, against plain routing with the same routes in the same binary.
    plain = ("filter/plain/real_time", ips)
    row("IPv4 routing, no lists (filter baseline), 64 B", plain, base4, "IPv4 1k", "Mpps")
    row("IPv4 through an inbound list of 100, last entry matches", ("filter/acl:100/real_time", ips), plain,
        "plain routing", "Mpps")
    row("IPv4 through 1,000 inspected conversations", ("filter/inspect:1000/real_time", ips), plain,
        "plain routing", "Mpps")
    row("IPv4 through NAT, 1,000 translations", ("filter/nat:1000/real_time", ips), plain, "plain routing", "Mpps")
    # Replication: copies per second of a 64-member group against unicast.
    row("IPv4 multicast, 64 members, 64 B (copies/s)", (fwd("mcast/members:64", 64), ips), base4,
        "IPv4 1k unicast", "Mpps")
    row("IPv4 multicast, 64 members, 1500 B (copies/s)", (fwd("mcast/members:64", 1500), ips),
        (fwd("mcast/members:64", 64), ips), "64 B", "Mpps")
    # GRE against plain IPv4 routing of the same run: encapsulation of routed
    # packets, and termination followed by the routing of the inner packet.
    row("GRE encapsulation, 64 B", (fwd("gre/encap", 64), ips), base4, "IPv4 1k", "Mpps")
    row("GRE encapsulation, 1500 B", (fwd("gre/encap", 1500), ips), (fwd("ipv4/routes:1000", 1500), ips),
        "IPv4 1k, 1500 B", "Mpps")
    row("GRE termination, 64 B", (fwd("gre/decap", 64), ips), base4, "IPv4 1k", "Mpps")
    row("GRE termination, 1500 B", (fwd("gre/decap", 1500), ips), (fwd("ipv4/routes:1000", 1500), ips),
        "IPv4 1k, 1500 B", "Mpps")
    # Encryption: the whole pipeline against the raw EVP calls of the format
    # on a buffer of the same size, re-keyed per frame and keyed once.
    for kind, label in (("esp_gcm", "ESP AES-128-GCM"), ("esp_cbc_sha1", "ESP AES-128-CBC+HMAC-SHA1"),
                        ("wireguard", "WireGuard"), ("macsec", "MACsec GCM-AES-128")):
        for size in (64, 1400):
            row(f"{label}, {size} B", (f"BM_Pipeline/{kind}_{size}/real_time", ips),
                (f"BM_RawEvp/{kind}_{size}/real_time", ips), "raw EVP", "Mpps")
            row(f"{label}, {size} B, vs keyed once", (f"BM_Pipeline/{kind}_{size}/real_time", ips),
                (f"BM_KeyedEvp/{kind}_{size}/real_time", ips), "EVP keyed once, IV per frame", "Mpps")
    # Scaling: N threads against N times one thread.
    for kind, label in (("ipv4/routes:1000", "IPv4 1k routes"), ("ipv4/routes:1000000", "IPv4 1M routes"),
                        ("ipv6/routes:1000", "IPv6 1k routes"), ("ipv6/routes:250000", "IPv6 250k routes"),
                        ("mpls/swap", "MPLS swap"), ("bridge/macs:2000", "Bridging")):
        for n in (2, 4, 8):
            row(f"{label}, 64 B, {n} threads", (fwd(kind, 64, n), ips), (fwd(kind, 64), ips),
                f"{n} x 1 thread", "Mpps", scale=n)
    # The burst entry, one thread against the per-frame entry, and its scaling.
    for kind, label in SCALING:
        burst = f"burst/{kind}/frame:64/real_time/threads:"
        row(f"{label}, 64 B, burst of 32", (burst + "1", ips), (fwd(kind, 64), ips), "per frame", "Mpps")
        for n in (2, 4, 8):
            row(f"{label}, 64 B, burst, {n} threads", (burst + str(n), ips), (burst + "1", ips),
                f"{n} x 1 thread", "Mpps", scale=n)
    # Lookups.
    for fam, sizes in (("ipv4", ("1000", "1000000")), ("ipv6", ("1000", "250000"))):
        for n in sizes:
            tree = (f"lpm/{fam}/tree/routes:{n}", ips)
            label = f"{fam.upper().replace('IPV', 'IPv')} lookups, {int(n):,} routes"
            row(f"{label}: tree vs binary search", tree, (f"lpm/{fam}/ref/routes:{n}", ips), "binary search", "M/s")
            if fam == "ipv4":
                dname = "rte_lpm" if n == "1000" else "rte_fib dir24_8, bursts of 32"
            else:
                dname = "rte_lpm6"
            row(f"{label}: tree vs DPDK", tree, (f"lpm/{fam}/dpdk/routes:{n}", ips), dname, "M/s")
            # The VRF lookup structure the packet path uses.
            fib = (f"lpm/{fam}/fib/routes:{n}", ips)
            fib32 = (f"lpm/{fam}/fib32/routes:{n}", ips)
            row(f"{label}: lookup structure vs DPDK", fib, (f"lpm/{fam}/dpdk/routes:{n}", ips), dname, "M/s")
            if fam == "ipv4" and n != "1000":
                row(f"{label}: lookup structure, bursts of 32, vs DPDK", fib32,
                    (f"lpm/{fam}/dpdk/routes:{n}", ips), dname, "M/s")
            if fam == "ipv6":
                row(f"{label}: lookup structure, bursts of 32, vs rte_lpm6", fib32,
                    (f"lpm/{fam}/dpdk/routes:{n}", ips), "rte_lpm6", "M/s")
                row(f"{label}: lookup structure, bursts of 32, vs rte_fib6", fib32,
                    (f"lpm/{fam}/dpdkfib6/routes:{n}", ips), "rte_fib6 trie, bursts of 32", "M/s")
    # Programming through the control channel.
    lps = "lines_per_second"
    ceiling = ("prog/channel/lines:1000000", lps)
    row("Channel ceiling (no-op lines)", ceiling, None, "", "k/s")
    row("route4 add, 1M lines", ("prog/route4/add/lines:1000000", lps), ceiling, "channel ceiling", "k/s")
    row("route4 del, 1M lines", ("prog/route4/del/lines:1000000", lps), ceiling, "channel ceiling", "k/s")
    row("route4_set, 1M routes, direct calls", ("build/ipv4/route4_set/routes:1000000", ips),
        ("build/ipv4/rte_fib_add/routes:1000000", ips), "rte_fib_add, direct calls", "k/s")
    row("route4 add, 1M lines, vs rte_fib_add", ("prog/route4/add/lines:1000000", lps),
        ("build/ipv4/rte_fib_add/routes:1000000", ips), "rte_fib_add, direct calls", "k/s")
    row("route6 add, 250k lines", ("prog/route6/add/lines:250000", lps), ceiling, "channel ceiling", "k/s")
    row("route6 del, 250k lines", ("prog/route6/del/lines:250000", lps), ceiling, "channel ceiling", "k/s")
    row("neigh4 add, 100k lines", ("prog/neigh4/add/lines:100000", lps), ceiling, "channel ceiling", "k/s")
    row("bridgemac add, 100k lines", ("prog/bridgemac/add/lines:100000", lps), ceiling, "channel ceiling", "k/s")
    # Memory.
    rb = "resident_bytes_per_line"
    row("Resident bytes per IPv4 route at 1M", ("prog/route4/add/lines:1000000", rb),
        records.get("route4_entry"), "route4_entry record", "B")
    row("Resident bytes per IPv6 route at 250k", ("prog/route6/add/lines:250000", rb),
        records.get("route6_entry"), "route6_entry record", "B")
    # What the route structures hold of it, by structure (bytes in use).
    for fam, name, size in (("IPv4", "prog/route4/add/lines:1000000", "1M"),
                            ("IPv6", "prog/route6/add/lines:250000", "250k")):
        for field, what in (("tree_node_bytes_per_line", "prefix tree nodes"),
                            ("record_bytes_per_line", "route record copies"),
                            ("lookup_bytes_per_line", "lookup structures")):
            row(f"Bytes per {fam} route at {size}: {what}", (name, field), None, "", "B")
    row("Resident bytes per neighbour at 100k", ("prog/neigh4/add/lines:100000", rb),
        records.get("neigh_entry"), "neigh_entry record", "B")
    row("Resident bytes per bridge MAC at 100k", ("prog/bridgemac/add/lines:100000", rb),
        records.get("bridge_entry"), "bridge_entry record", "B")
    return rows


SCALING = (("ipv4/routes:1000", "IPv4, 1k routes"), ("ipv4/routes:1000000", "IPv4, 1M routes"),
           ("ipv6/routes:1000", "IPv6, 1k routes"), ("ipv6/routes:250000", "IPv6, 250k routes"),
           ("mpls/swap", "MPLS swap"), ("bridge/macs:2000", "Bridging, 2k MACs"))


def rate(runs, name):
    """Mpps of a run, or None when it is missing or failed."""
    b = runs.get(name)
    if b is None or b.get("error_occurred") or "items_per_second" not in b:
        return None
    return b["items_per_second"] / 1e6


def scaling_chart(runs, path):
    """Draws Mpps against threads for each pipeline, per-frame and burst
    entries, with the line of N times one thread.  False without matplotlib."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("report: matplotlib is missing, no scaling chart", file=sys.stderr)
        return False
    threads = (1, 2, 4, 8)
    fig, axes = plt.subplots(2, 3, figsize=(13, 7.5))
    for ax, (kind, label) in zip(axes.flat, SCALING):
        for prefix, entry, style in (("fwd", "processDataPacket", "o-"), ("burst", "processDataBurst", "s-")):
            points = [(n, rate(runs, f"{prefix}/{kind}/frame:64/real_time/threads:{n}")) for n in threads]
            points = [(n, v) for n, v in points if v is not None]
            if not points:
                continue
            ax.plot([n for n, _ in points], [v for _, v in points], style, label=entry)
            if points[0][0] == 1:
                ax.plot(threads, [points[0][1] * n for n in threads], "--", color="gray", linewidth=0.8,
                        label=f"N x 1 thread ({entry})")
        ax.set_title(label)
        ax.set_xlabel("packet threads")
        ax.set_ylabel("Mpps (64 B)")
        ax.set_xticks(threads)
        ax.grid(True, alpha=0.3)
    axes.flat[0].legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.close(fig)
    return True


def table(rows):
    head = ("Figure", "Ours", "Reference", "Ratio", "Note")
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(5)]
    lines = ["| " + " | ".join(str(c).ljust(widths[i]) for i, c in enumerate(head)) + " |",
             "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    for r in rows:
        lines.append("| " + " | ".join(str(c).ljust(widths[i]) for i, c in enumerate(r)) + " |")
    return "\n".join(lines)


def machine():
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{os.cpu_count()} cores ({model or platform.processor()}), Linux {platform.release()}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out")
    ap.add_argument("--command", default="bench/run.sh")
    ap.add_argument("--records", help="JSON with the record sizes")
    ap.add_argument("--notes", help="Markdown appended to the results file")
    ap.add_argument("--commit", help="commit the figures were measured at (default: HEAD)")
    ap.add_argument("--chart", help="PNG to draw the scaling curves into (beside --out)")
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()
    records = {}
    if args.records:
        try:
            with open(args.records) as f:
                records = json.load(f)
        except (OSError, ValueError):
            pass
    runs, started = load(args.files)
    rows = build_rows(runs, records)
    text = table(rows)
    print(text)
    chart = args.chart and scaling_chart(runs, args.chart)
    if args.out:
        commit = args.commit
        try:
            commit = commit or subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                                    cwd=os.path.dirname(os.path.abspath(__file__))).stdout.strip()
        except OSError:
            commit = ""
        when = datetime.datetime.now(datetime.timezone.utc)
        if started:
            try:
                when = datetime.datetime.fromisoformat(started).astimezone(datetime.timezone.utc)
            except ValueError:
                pass
        now = when.strftime("%Y-%m-%d %H:%M UTC")
        with open(args.out, "w") as f:
            f.write("# Benchmark results\n\n")
            f.write(f"- Date: {now}\n- Machine: {machine()}\n")
            if commit:
                f.write(f"- Commit: {commit}\n")
            f.write(f"- Reproduce: `{args.command}`\n\n")
            f.write(text + "\n")
            if chart:
                f.write(f"\nScaling, Mpps against packet threads: ![scaling curves]({os.path.basename(args.chart)})\n")
            if args.notes and os.path.exists(args.notes):
                with open(args.notes) as n:
                    f.write("\n" + n.read())


if __name__ == "__main__":
    main()
