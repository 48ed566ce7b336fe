"""Prints the import graph between the package's modules as a Markdown table.

Native modules name the modules they import as absolute dotted string
literals at qn::import / qn::from_import / qn::Late / qn::capsule call sites
(see src/native/qn.hpp); their sources are the files CMakeLists.txt lists,
with the project headers they include. Python modules are read with ast.
An import done at first use (qn::Late) is listed apart: it breaks a cycle.
Every native module also loads quelmor._native (the function type) through
the helper layer; that edge is left out of the table.
"""

import ast
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
PKG = SRC / "quelmor"

CALL = re.compile(
    r"\b(import|from_import|Late(?:\s+\w+)?|capsule)\s*\(\s*(?:\w+\s*,\s*)?\"(quelmor(?:\.\w+)*)\"")
INCLUDE = re.compile(r'#include\s+"([^"]+)"')
MODULE = re.compile(r"^quelmor_module\((\S+)\)", re.M)
# A string literal (kept) or a comment (dropped).
TOKEN = re.compile(r'("(?:\\.|[^"\\\n])*")|//[^\n]*|/\*.*?\*/', re.S)


def native_modules():
    """{module name: [source files]} from CMakeLists.txt."""
    out = {}
    for path in MODULE.findall((ROOT / "CMakeLists.txt").read_text()):
        base = PKG / path
        files = sorted(base.glob("*.cpp")) if base.is_dir() else [base.with_suffix(".cpp")]
        out["quelmor." + path.replace("/", ".")] = files
    return out


def with_headers(files):
    """The files and the project headers they include, transitively."""
    seen, todo = [], list(files)
    while todo:
        f = todo.pop()
        if f in seen or not f.is_file():
            continue
        seen.append(f)
        for inc in INCLUDE.findall(f.read_text()):
            for d in (f.parent, PKG, SRC / "native"):
                if (d / inc).is_file():
                    todo.append((d / inc).resolve())
                    break
    return seen


def native_edges(files):
    direct, late = set(), set()
    for f in with_headers(files):
        code = TOKEN.sub(lambda m: m.group(1) or " ", f.read_text())
        for kind, target in CALL.findall(code):
            (late if kind.startswith("Late") else direct).add(target)
    return direct, late


def python_modules():
    out = {}
    for f in sorted(PKG.rglob("*.py")):
        parts = list(f.relative_to(SRC).with_suffix("").parts)
        is_package = parts[-1] == "__init__"
        if is_package:
            parts.pop()
        out[".".join(parts)] = (f, is_package)
    return out


def python_edges(name, path, is_package, known):
    package = name if is_package else name.rpartition(".")[0]
    direct = set()
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            direct.update(a.name for a in node.names)
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.split(".")
                base = base[: len(base) - node.level + 1]
                source = ".".join(base + ([node.module] if node.module else []))
            else:
                source = node.module
            for a in node.names:
                # `from pkg import submodule` imports the submodule.
                sub = source + "." + a.name
                direct.add(sub if sub in known else source)
    return {d for d in direct if d == "quelmor" or d.startswith("quelmor.")}


def main():
    native = native_modules()
    python = python_modules()
    known = set(native) | set(python)
    rows = []
    for name, files in native.items():
        direct, late = native_edges(files)
        rows.append((name, "native", direct - {name}, late - {name}))
    for name, (path, is_package) in python.items():
        rows.append((name, "Python", python_edges(name, path, is_package, known) - {name}, set()))
    print("| module | kind | imports | imports at first use |")
    print("| --- | --- | --- | --- |")
    for name, kind, direct, late in sorted(rows):
        if direct or late:
            print(f"| {name} | {kind} | {', '.join(sorted(direct))} | {', '.join(sorted(late))} |")


if __name__ == "__main__":
    sys.exit(main())
