"""Tables and plot of one kestrix_bench run.

  report.py BENCH_JSON [--plot PNG] [--machine TEXT]

Prints the medians (ms per frame) and the ratio table: kestrix / swscale and
kestrix / libyuv on one core, kestrix / the fastest peer on two cores and on
all cores, kestrix / the exact floor on one core (the larger of the
exact-arithmetic time and the read+write floor) and kestrix / the read+write
floor on all cores (its threads already running). Below 1 means kestrix is
faster. Then bottom-up frames against top-down ones, and the worker pool's
wake-up. With --plot, draws the ratio table as grouped bars (PNG); that needs
matplotlib and is skipped with a message without it.
"""
import argparse
import collections
import json
import sys

RATIOS = [
    ("1 core: vs swscale", "swscale", "one"),
    ("1 core: vs libyuv", "libyuv", "one"),
    ("2 cores: vs best peer", "best", "two"),
    ("all cores: vs best peer", "best", "all"),
    ("1 core: vs exact floor", "exact", "one"),
    ("all cores: vs read+write floor", "floor", "all"),
]
# Not peers: the floors, kestrix's own variants and the GPU cases.
OWN = ("kestrix", "kestrix-bottom-up", "floor", "floor-woken", "arith", "pool-wake")


def medians(path):
    data = json.load(open(path))
    med = collections.OrderedDict()
    names = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        wl, impl, t = b["run_name"].split("/")[:3]
        unit = {"ms": 1.0, "us": 1e-3, "ns": 1e-6, "s": 1e3}[b["time_unit"]]
        med.setdefault(wl, {})[(impl, int(t))] = b["real_time"] * unit
        names.setdefault(wl, b.get("label", ""))
    return med, names


def ratio(v, peers, who, threads):
    k = v.get(("kestrix", threads))
    if who == "best":
        cands = [v[(p, threads)] for p in peers if (p, threads) in v]
        ref = min(cands) if cands else None
    elif who == "exact":
        parts = [v[(i, threads)] for i in ("arith", "floor") if (i, threads) in v]
        ref = max(parts) if parts else None
    else:
        ref = v.get((who, threads))
    return k / ref if k and ref else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("json")
    ap.add_argument("--plot")
    ap.add_argument("--machine", default="")
    args = ap.parse_args()
    med, labels = medians(args.json)
    # The named scalers (N*) have no peer: their times go in a table of their own.
    named = collections.OrderedDict((k, v) for k, v in med.items() if k.startswith("N"))
    wake = collections.OrderedDict((k, v) for k, v in med.items() if k.startswith("P"))
    med = collections.OrderedDict((k, v) for k, v in med.items() if k[0] not in "NP")
    threads = sorted({t for v in med.values() for (_, t) in v})
    if not threads:
        sys.exit("no medians in " + args.json)
    counts = {"one": 1, "two": 2 if 2 in threads else None, "all": max(threads)}
    peers = []
    for v in med.values():
        for (impl, _) in v:
            if impl not in OWN and not impl.startswith("gpu-") and impl not in peers:
                peers.append(impl)

    # Bottom-up frames have a table of their own, as ratios.
    cols = [(i, t) for i in ["floor", "floor-woken", "arith", "kestrix"] + peers for t in threads
            if any((i, t) in v for v in med.values())]
    # The calling thread's own copies in a GPU frame, against the CPU device's frame on one thread.
    host = [(wl, v[("gpu-host-copies", 1)], v.get(("kestrix", 1))) for wl, v in med.items() if ("gpu-host-copies", 1) in v]
    if host:
        print("A GPU frame's host copies (source rows into staging, output out of it), ms per frame:")
        print()
        print("| workload | host copies | CPU device 1t | ratio |")
        print("|---|---:|---:|---:|")
        for wl, c, k in host:
            print(f"| {labels.get(wl) or wl} | {c:.2f} | {k:.2f} | {c / k:.2f} |" if k else f"| {wl} | {c:.2f} | - | - |")
        print()
    print("Medians, ms per frame:")
    print()
    print("| workload | " + " | ".join(f"{i} {t}t" for i, t in cols) + " |")
    print("|---|" + "---:|" * len(cols))
    for wl, v in med.items():
        name = labels.get(wl) or wl
        print(f"| {name} | " + " | ".join(f"{v[c]:.2f}" if c in v else "-" for c in cols) + " |")
    print()
    print(f"Ratio = kestrix / peer (below 1: kestrix is faster); all cores = {counts['all']} threads:")
    print()
    print("| workload | " + " | ".join(r[0] for r in RATIOS) + " |")
    print("|---|" + "---:|" * len(RATIOS))
    table = collections.OrderedDict()
    for wl, v in med.items():
        row = []
        for _, who, when in RATIOS:
            t = counts[when]
            row.append(ratio(v, peers, who, t) if t else None)
        table[wl] = row
        name = labels.get(wl) or wl
        print(f"| {name} | " + " | ".join(f"{r:.2f}" if r else "-" for r in row) + " |")

    upside = [(wl, v) for wl, v in med.items() if any(i == "kestrix-bottom-up" for (i, _) in v)]
    if upside:
        print()
        print("Bottom-up frames (negative height) / top-down frames, kestrix:")
        print()
        print("| workload | " + " | ".join(f"{t}t" for t in threads) + " |")
        print("|---|" + "---:|" * len(threads))
        for wl, v in upside:
            cells = []
            for t in threads:
                b, k = v.get(("kestrix-bottom-up", t)), v.get(("kestrix", t))
                cells.append(f"{b / k:.2f}" if b and k else "-")
            print(f"| {labels.get(wl) or wl} | " + " | ".join(cells) + " |")

    if wake:
        wt = sorted({t for v in wake.values() for (_, t) in v})
        print()
        print("The worker pool's wake-up: the last worker's start after a run begins, us (median):")
        print()
        print("| case | " + " | ".join(f"{t}t" for t in wt) + " |")
        print("|---|" + "---:|" * len(wt))
        for wl, v in wake.items():
            name = labels.get(wl) or wl
            print(f"| {name} | " + " | ".join(f"{1e3 * v[('pool-wake', t)]:.1f}" if ("pool-wake", t) in v else "-"
                                              for t in wt) + " |")

    if named:
        nt = sorted({t for v in named.values() for (_, t) in v})
        print()
        print("Named scalers (through process_frame, no peer does their arithmetic), ms per frame:")
        print()
        print("| scaler | " + " | ".join(f"kestrix {t}t" for t in nt) + " |")
        print("|---|" + "---:|" * len(nt))
        for wl, v in named.items():
            name = labels.get(wl) or wl
            print(f"| {name} | " + " | ".join(f"{v[('kestrix', t)]:.2f}" if ("kestrix", t) in v else "-" for t in nt) + " |")

    if not args.plot:
        return
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("\nplot skipped: matplotlib is not installed (Debian: python3-matplotlib)")
        return
    fig, ax = plt.subplots(figsize=(10, 4.8), dpi=100)
    workloads = list(table)
    width = 0.8 / len(RATIOS)
    colours = ["#4c72b0", "#55a868", "#c44e52", "#8172b2", "#ccb974", "#937860"]
    for i, (label, _, _) in enumerate(RATIOS):
        xs, ys = [], []
        for j, wl in enumerate(workloads):
            r = table[wl][i]
            if r:
                xs.append(j + (i - (len(RATIOS) - 1) / 2) * width)
                ys.append(r)
        bars = ax.bar(xs, ys, width, label=label, color=colours[i % len(colours)])
        for x, y in zip(xs, ys):
            ax.text(x, y * 1.04, f"{y:.2f}", ha="center", va="bottom", fontsize=6.5, rotation=90)
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.set_yscale("log")
    ax.set_xticks(range(len(workloads)))
    ax.set_xticklabels([(labels.get(w) or w).replace(" to ", "\nto ").replace(" with", "\nwith") for w in workloads],
                       fontsize=7.5)
    ax.set_ylabel("kestrix time / other time (log; below 1: kestrix faster)")
    title = "kestrix against swscale, libyuv and OpenCV (medians, cold buffers)"
    if args.machine:
        title += "\n" + args.machine
    ax.set_title(title, fontsize=9)
    ax.legend(fontsize=7.5, ncol=3, loc="upper left")
    top = max([r for row in table.values() for r in row if r] + [1.0])
    ax.set_ylim(min([r for row in table.values() for r in row if r] + [1.0]) / 1.6, top * 2.5)
    fig.tight_layout()
    fig.savefig(args.plot)
    print(f"\nplot: {args.plot}")


if __name__ == "__main__":
    main()
