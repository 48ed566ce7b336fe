"""Running test code in an interpreter of its own."""

import subprocess
import sys


def assert_prints(code, expected):
    """Runs `code` in a fresh interpreter and checks what it prints."""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.stdout == expected, done.stderr
