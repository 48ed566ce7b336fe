"""Timing helpers shared by the benchmarks."""

import argparse
import time


def best_of(fn, repeat=3):
    """The best wall time of `repeat` runs of fn(), in seconds."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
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
