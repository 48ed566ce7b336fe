"""Timing helpers shared by the benchmarks."""

import argparse
import gc
import os
import time


def best_of(fn, repeat=3):
    """The best wall time of `repeat` runs of fn(), in seconds."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def per_call(fns, runs, repeat=7):
    """The best time of one call of each of fns, in seconds. Batches of the
    functions alternate, so that a change in the machine's load meets all."""
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            best[i] = min(best[i], best_of(lambda: [fn() for _ in range(runs)], 1) / runs)
    return best


def report(name, ours, peer, peer_name):
    print(f"{name:<40} ours {ours * 1e3:9.1f} ms   {peer_name} {peer * 1e3:9.1f} ms   ratio {peer / ours:6.1f}x")


def arguments(description, **sizes):
    """Command-line sizes (--quick divides each by 10)."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--quick", action="store_true", help="a tenth of the default sizes")
    for key, value in sizes.items():
        parser.add_argument("--" + key.replace("_", "-"), type=int, default=value)
    args = parser.parse_args()
    if args.quick:
        for key in sizes:
            setattr(args, key, max(1, getattr(args, key) // 10))
    return args


def in_child(fn):
    """The number fn() returns, computed in a forked child: whatever the run
    leaves behind (or takes at its peak) stays out of this process."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        status = 1
        try:
            os.write(write, repr(float(fn())).encode())
            status = 0
        finally:
            os._exit(status)
    os.close(write)
    data = b""
    while chunk := os.read(read, 64):
        data += chunk
    os.close(read)
    os.waitpid(pid, 0)
    if not data:
        raise RuntimeError("the run in the child failed")
    return float(data)


def timed_in_child(fn):
    """The wall time of one run of fn() in a forked child, with the cycle
    collector paused. The pinned PBLib binding never frees the clauses it
    returns: in one process each run would start on a larger heap than the
    last, and full collections would grow slower run after run."""
    def timed():
        gc.disable()
        start = time.perf_counter()
        fn()
        return time.perf_counter() - start

    return in_child(timed)


def overhead(label, ours, direct, budget=2.0, direct_name="direct"):
    """Prints the best times of ours() and direct(), each run in a fresh child
    and interleaved so both see the same load, and their ratio (ours over
    direct)."""
    a, b = [timed_in_child(ours)], [timed_in_child(direct)]
    repeat = max(5, min(15, int(budget / max(a[0], b[0]))))
    for _ in range(repeat - 1):
        a.append(timed_in_child(ours))
        b.append(timed_in_child(direct))
    print(f"{label:<48} ours {min(a) * 1e3:9.1f} ms   {direct_name} {min(b) * 1e3:9.1f} ms   "
          f"ratio {min(a) / min(b):.3f}")
