"""Timing helpers shared by the benchmarks."""

import argparse
import gc
import os
import resource
import signal
import statistics
import sys
import time
import traceback

# The plain-Python references the benchmarks measure against are the tests'
# own (tests/references), imported by their module names.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "references"))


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


def _fork(fn):
    """Starts fn() in a forked child: its pid and the read end of the pipe
    that carries the text fn() returns (its traceback goes to stderr)."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        status = 1
        try:
            os.write(write, fn().encode())
            status = 0
        except BaseException:
            traceback.print_exc()
        finally:
            sys.stderr.flush()
            os._exit(status)
    os.close(write)
    return pid, read


def _read_all(read):
    data = b""
    while chunk := os.read(read, 4096):
        data += chunk
    os.close(read)
    return data.decode()


def in_child(fn):
    """The text fn() returns, run in a forked child; RuntimeError when it
    raises there."""
    pid, read = _fork(fn)
    text = _read_all(read)
    _, status = os.waitpid(pid, 0)
    if status:
        raise RuntimeError("the run in a child failed")
    return text


def timed_in_child(fn, runs=1):
    """The wall time of one run of fn(), the mean of `runs` runs in a forked
    child with the cycle collector paused. The pinned PBLib binding never
    frees the clauses it returns: in one process each run would start on a
    larger heap than the last, and full collections would grow slower run
    after run."""
    def run():
        gc.disable()
        start = time.perf_counter()
        for _ in range(runs):
            fn()
        return repr((time.perf_counter() - start) / runs)

    return float(in_child(run))


def idle_times():
    """The idle time of each CPU so far, from /proc/stat (empty elsewhere)."""
    try:
        with open("/proc/stat") as f:
            lines = [line.split() for line in f if line.startswith("cpu") and line[3].isdigit()]
    except OSError:
        return {}
    return {int(f[0][3:]): int(f[4]) + int(f[5]) for f in lines}


def idlest_cpu(taken=()):
    """The CPU of those allowed, and not taken, that was idlest over the
    last 0.1 s; None where that is unknown."""
    if not hasattr(os, "sched_setaffinity"):
        return None
    allowed = os.sched_getaffinity(0) - set(taken)
    before = idle_times()
    time.sleep(0.1)
    after = idle_times()
    idle = {cpu: after[cpu] - before[cpu] for cpu in allowed if cpu in before and cpu in after}
    return max(idle, key=idle.get) if idle else None


def _settle():
    """Nothing: a Python call, at whose start a collection that an
    allocation made due runs (from 3.12 one waits for such a point)."""


def timed_call(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def interleaved(ours, direct, pairs, runs):
    """The times of one call of ours() and of direct() in this process with
    the cycle collector paused, and their ratio: `pairs` samples of `runs`
    calls each, the two taking turns call by call (which goes first
    alternating), then the medians. A CPU here runs the same calls for tens
    of milliseconds now and then 1.4 times as fast as usual (its neighbours
    idle): turns this short give both sides the same share of that, and the
    medians keep a lucky sample out."""
    gc.disable()
    a, b = [], []
    for i in range(pairs):
        ta = tb = 0.0
        for j in range(runs):
            if (i + j) % 2 == 0:
                ta += timed_call(ours)
                tb += timed_call(direct)
            else:
                tb += timed_call(direct)
                ta += timed_call(ours)
        a.append(ta / runs)
        b.append(tb / runs)
    return medians(a, b)


def medians(a, b):
    """The medians of the times of ours (a) and direct (b), and of the
    ratios of the samples taken side by side."""
    return statistics.median(a), statistics.median(b), statistics.median(y / x for x, y in zip(a, b))


def collector_running(ours, direct, pairs, calls):
    """As interleaved with the cycle collector running, each side alone in
    a fresh grandchild per sample: a full collection first (not timed), so
    that both start alike, then `calls` calls, each timed with the
    collection it leaves due. In one process the side that allocates with
    the collector on would pay for the collections that the other side's
    clauses make due."""
    def sample(fn):
        def run():
            gc.collect()
            gc.enable()
            start = time.perf_counter()
            for _ in range(calls):
                fn()
                _ = [[]]  # an allocation, which makes that collection due now
                _settle()
            return repr((time.perf_counter() - start) / calls)

        return float(in_child(run))

    return medians(*alternating(sample, ours, direct, pairs))


def alternating(sample, ours, direct, pairs):
    """sample(ours) and sample(direct), `pairs` times, which goes first
    alternating."""
    a, b = [], []
    for i in range(pairs):
        if i % 2 == 0:
            a.append(sample(ours))
        b.append(sample(direct))
        if i % 2 == 1:
            a.append(sample(ours))
    return a, b


def isolated(ours, direct, pairs, runs):
    """As interleaved, each sample of `runs` calls in a fresh grandchild of
    its own."""
    return medians(*alternating(lambda fn: timed_in_child(fn, runs), ours, direct, pairs))


def peak_memory():
    """The most memory this process has held so far, in bytes (Linux)."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


# What the timed runs of a row may leak in one process (see overhead).
LEAK_BUDGET = 2 << 30


# Rows of overhead() measured at once, each on a CPU of its own (a third
# of the benchmark's time on this machine); one where CPUs are few.
ROWS_AT_ONCE = max(1, min(3, len(os.sched_getaffinity(0)) - 1)) if hasattr(os, "sched_getaffinity") else 1

_rows = []  # in the order started: [pid, read end, cpu, text or None]


def _start_row(row):
    while sum(entry[3] is None for entry in _rows) >= ROWS_AT_ONCE:
        _finish_one()
    cpu = idlest_cpu(entry[2] for entry in _rows if entry[3] is None)

    def pinned():
        os.setpgid(0, 0)  # a group of its own, its grandchildren with it
        # A fresh child placed on another core (a cold one) took up to 1.7
        # times as long for the same short encoding: every timed call of a
        # row stays on one CPU.
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})
        return row()

    _rows.append([*_fork(pinned), cpu, None])


def _finish_one():
    """Waits for a row to end and prints the rows that are done, in order."""
    pid, status = os.waitpid(-1, 0)
    entry = next(e for e in _rows if e[0] == pid)
    entry[3] = _read_all(entry[1])
    if status:
        for other in _rows:
            if other[3] is None:
                try:
                    os.killpg(other[0], signal.SIGTERM)
                except ProcessLookupError:  # not yet in a group of its own
                    os.kill(other[0], signal.SIGTERM)
                os.waitpid(other[0], 0)
                os.close(other[1])
        _rows.clear()
        raise RuntimeError("a row failed")
    while _rows and _rows[0][3] is not None:
        print(_rows.pop(0)[3], flush=True)


def finish_rows():
    """Prints the rows of overhead() still running once they are done."""
    while _rows:
        _finish_one()


def overhead(label, ours, direct, budget=1.5, direct_name="direct", check=None, collector_pairs=0):
    """Prints the times of one call of ours() and of direct() and their
    ratio, direct over ours (1.0 when ours costs nothing more, 0.9 when it
    takes a ninth longer), all medians of samples (see interleaved).

    The row runs in a child of its own, on the CPU that was idlest, while up
    to ROWS_AT_ONCE - 1 rows started before it still run; finish_rows()
    waits for the last ones. It calls
    ours() and direct() once first (check(ours(), direct()) may assert on the
    results): PBLib fills process-wide tables on its first encodings of a
    size (the binary merge over 500 literals takes 300 ms the first time,
    20 ms later), which no timed call should pay, and what the calls leak
    stays out of the next rows. The timed calls follow in the same process
    with the cycle collector paused, a sample of short calls lasting 50 ms.
    Calls whose leaked clauses would not fit LEAK_BUDGET run in a fresh
    grandchild per sample (isolated) instead: a fresh process's first writes
    copy pages it shares with its parent, and how many differs from process
    to process by up to a third of an encoding of 60 ms, so that is only the
    fallback.

    With collector_pairs, a second line gives the times with the collector
    running (collector_running), as a caller's process sees them."""
    def row():
        before = peak_memory()
        start = time.perf_counter()
        first = ours(), direct()
        once = (time.perf_counter() - start) / 2
        if check is not None:
            try:
                check(*first)
            except AssertionError:
                # PBLib's sorting network comes out otherwise (as many
                # clauses, other ones) on a fifth of the first encodings in
                # a process: compare two calls made after one.
                check(ours(), first[1])
        del first
        leak = (peak_memory() - before) / 2
        runs = max(1, int(0.05 / once))
        # Here even calls of a second vary by a fifth from one to the next;
        # longer ones would make the benchmark too long with more samples.
        pairs = max(5 if 0.5 < once <= 2 else 3, min(25, int(budget / (runs * once))))
        here = 2 * pairs * runs * leak < LEAK_BUDGET
        if here:
            lines = [line(label, *interleaved(ours, direct, pairs, runs))]
        else:
            lines = [line(label, *isolated(ours, direct, pairs, runs))]
        if collector_pairs:
            lines.append(line("  collector running", *collector_running(ours, direct, collector_pairs, max(runs, 3))))
        return "\n".join(lines)

    def line(name, ours_time, direct_time, ratio):
        return (f"{name:<48} ours {ours_time * 1e3:9.2f} ms   {direct_name} {direct_time * 1e3:9.2f} ms   "
                f"ratio {ratio:.3f}")

    sys.stdout.flush()
    _start_row(row)
