import os
import sys

# Tests import the in-place build of this checkout (./dev test sets PYTHONPATH too).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src"))
