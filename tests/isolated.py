"""Running a snippet in a fresh interpreter, for tests whose failure could be a
crash: the snippet runs with the debug allocator (freed memory is filled, so
a read of it goes wrong visibly) and its exit status tells a crash from an
exception."""

import os
import subprocess
import sys
import textwrap

import quelmor

SRC = os.path.dirname(os.path.dirname(os.path.abspath(quelmor.__file__)))


def run(code, timeout=60):
    """The finished process of `code`; its stdout and stderr as text."""
    env = dict(os.environ, PYTHONPATH=SRC, PYTHONMALLOC="debug", PYTHONFAULTHANDLER="1")
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=timeout)


def output(code, timeout=60):
    """What `code` prints, asserting that it ran to its end."""
    done = run(code, timeout)
    assert done.returncode == 0, f"exit status {done.returncode}\n{done.stdout}\n{done.stderr}"
    return done.stdout
