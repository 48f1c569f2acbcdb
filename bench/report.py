"""The report of a scenario: medians and ratios of its rounds, the table it
prints, its targets, the chart, and the files it leaves."""
import os
import statistics
import time

from lab import machine


def fmt(v):
    if v is None or v != v:
        return "-"
    if abs(v) >= 100:
        return f"{v:,.0f}"
    if abs(v) >= 1:
        return f"{v:.2f}"
    return f"{v:.3f}"


def ratio(a, b):
    if a is None or b is None or b == 0 or a != a or b != b:
        return None
    return a / b


def medians(raw, names, ratios, count, metrics):
    """The median of each figure of each configuration, then of each ratio
    in ratios ((numerator, denominator) configurations) over the figures
    that metrics marks as worth one."""
    med = {}
    for n in names:
        med[n] = {}
        for key in {k for c, _, k, _ in raw if c == n}:
            vals = [v for c, _, k, v in raw if c == n and k == key and v == v]
            if vals:
                med[n][key] = statistics.median(vals)
    # A ratio is the median of the ratios of each round, whose figures were
    # taken minutes apart at most, so slow changes in the load cancel out.
    by = {(c, r, k): v for c, r, k, v in raw}
    for num, den in ratios:
        q = f"{num}/{den}"
        med[q] = {}
        for key in med[num].keys() & {k for k, _, quotient in metrics if quotient}:
            vals = [ratio(by.get((num, r, key)), by.get((den, r, key))) for r in range(1, count + 1)]
            vals = [v for v in vals if v is not None]
            if vals:
                med[q][key] = statistics.median(vals)
    return med


def table(med, cols, metrics):
    rows = []
    for key, label, _ in metrics:
        vals = [med[c].get(key) for c in cols]
        if any(v is not None for v in vals):
            rows.append([label] + [fmt(v) for v in vals])
    head = ["figure (median)"] + cols
    width = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]

    def line(cells):
        return "  ".join(c.ljust(width[0]) if i == 0 else c.rjust(width[i])
                         for i, c in enumerate(cells))
    return [line(head), line(["-" * w for w in width])] + [line(r) for r in rows]


def targets(med, wanted):
    """wanted holds (text, figure, configuration, operator, bound)."""
    lines = []
    for text, key, where, op, bound in wanted:
        v = med[where].get(key)
        if v is None:
            lines.append(f"  {text}: not measured")
            continue
        ok = {">=": v >= bound, "<=": v <= bound, "<": v < bound}[op]
        lines.append(f"  {text}: {fmt(v)} -> {'met' if ok else 'NOT met'}")
    return lines


def ratio_report(outdir, stem, what, raw, names, ratios, count, metrics, wanted, smoke):
    """The report of a scenario that pits configurations against each other
    round by round: the medians, the ratios and the targets, written as
    write writes them."""
    med = medians(raw, names, ratios, count, metrics)
    title = (f"{what} {'smoke' if smoke else 'benchmark'}: median of {count}"
             f" round(s), {time.strftime('%Y-%m-%d')}")
    report = [title, f"machine: {machine()}", "ratios: the median of the ratios of each round", ""] + \
        table(med, list(med), metrics) + ["", "targets:"] + targets(med, wanted)
    write(outdir, stem, raw, med, "\n".join(report) + "\n")


def chart(med, path, title, rows, bars):
    """Ratios as horizontal bars on a log scale: rows holds (figure, label,
    numerator configuration), bars (offset, denominator configuration,
    colour, legend)."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 4.5))
    y = range(len(rows))
    for off, other, colour, legend in bars:
        vals = [med.get(f"{g}/{other}", {}).get(k) for k, _, g in rows]
        ys = [i + off for i, v in zip(y, vals) if v]
        vs = [v for v in vals if v]
        ax.barh(ys, vs, height=0.38, color=colour, label=legend)
        for yy, v in zip(ys, vs):
            ax.text(v, yy, f" {v:.2f}", va="center", fontsize=8)
    ax.axvline(1, color="black", linewidth=0.8)
    ax.set_xscale("log")
    ax.set_yticks(list(y))
    ax.set_yticklabels([label for _, label, _ in rows])
    ax.invert_yaxis()
    ax.set_xlabel("ratio, log scale (throughput: higher is better; RTT, CPU, RSS: lower)")
    ax.set_title(title, fontsize=10)
    ax.legend(loc="lower right", fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def write(outdir, stem, raw, med, text):
    """<stem>.tsv with every figure of every round and the medians, and
    <stem>.txt with the report; the report is printed too."""
    with open(os.path.join(outdir, f"{stem}.tsv"), "w") as f:
        f.write("config\tround\tfigure\tvalue\n")
        for c, r, k, v in raw:
            f.write(f"{c}\t{r}\t{k}\t{v:.6g}\n")
        for c in med:
            for k in sorted(med[c]):
                f.write(f"{c}\tmedian\t{k}\t{med[c][k]:.6g}\n")
    print(text, end="")
    with open(os.path.join(outdir, f"{stem}.txt"), "w") as f:
        f.write(text)
