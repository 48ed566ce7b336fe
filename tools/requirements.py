"""Prints, one a line, everything a development checkout installs: the
build requirements, the dependencies and the `test` and `dev` extras of
pyproject.toml, the one place where they are pinned."""

import sys
from pathlib import Path

try:
    import tomllib
except ImportError:  # Python 3.10: the reader pip carries
    from pip._vendor import tomli as tomllib

project = tomllib.loads((Path(__file__).resolve().parent.parent / "pyproject.toml").read_text())
extras = project["project"].get("optional-dependencies", {})
for req in (project["build-system"]["requires"] + project["project"]["dependencies"]
            + extras.get("test", []) + extras.get("dev", [])):
    print(req)
