"""A log-log plot of median solve times against n, one colour per method."""

from __future__ import annotations

import pathlib
from typing import Iterable, NamedTuple


class Median(NamedTuple):
    """One line of the headline table: a method at one size, in seconds."""

    method: str
    n: int
    cpp: float
    jit: float


def plot_medians(rows: Iterable[Median], path, title: str = "median time of one solve") -> None:
    """Writes a PNG of the C++ medians (solid) and the jax.jit medians
    (dashed) against n, on log-log axes."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    rows = list(rows)
    methods = list(dict.fromkeys(row.method for row in rows))  # in table order
    fig, ax = plt.subplots(figsize=(6.5, 4.5))
    for method in methods:
        mine = sorted((row for row in rows if row.method == method), key=lambda row: row.n)
        n = [row.n for row in mine]
        (line,) = ax.loglog(n, [row.cpp * 1e3 for row in mine], "o-", label=f"{method}, C++")
        ax.loglog(
            n,
            [row.jit * 1e3 for row in mine],
            "s--",
            color=line.get_color(),
            mfc="none",
            label=f"{method}, jax.jit",
        )
    # Plain numbers on both axes; the sizes of the table as the ticks of n.
    sizes = sorted({row.n for row in rows})
    ax.xaxis.set_minor_locator(matplotlib.ticker.NullLocator())
    ax.set_xticks(sizes, [str(n) for n in sizes])
    ax.yaxis.set_major_formatter(matplotlib.ticker.FormatStrFormatter("%g"))
    ax.yaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
    ax.set_xlabel("n (variables)")
    ax.set_ylabel("median time per solve (ms)")
    ax.set_title(title)
    ax.grid(True, which="both", lw=0.3)
    ax.legend(fontsize="small")
    fig.tight_layout()
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)
