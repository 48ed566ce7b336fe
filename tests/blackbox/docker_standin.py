"""A stand-in for the docker client, first on PATH during a test.

No docker engine runs here, and the real client must never be reached. The
fixture `docker` writes an executable `docker` into a directory of its own,
puts that directory first on PATH and returns a `StandIn`, which sets the
answers (`play`) and reads what the stand-in was asked (`log`).

The stand-in appends one JSON line per call to log.jsonl: its argv, and for
"run" what the container would see under /data (the mount text, whether
the file existed and its text). It answers from play.json:

- "version", "images", "image" (inspect), "pull": an answer each, a mapping
  with "out" / "err" (text) or "out_hex" (bytes) and "status";
- "missing": full image names that "image inspect" does not know;
- "run": an answer; with "interrupt" true the container sends SIGINT (or
  the signal named by "signal") to the docker client's parent (the test
  process) and waits to be killed;
- "kill" kills a waiting container (exit status 137) or fails when none is.
"""

import json
import os
import shutil
import sys

import pytest

SCRIPT = r'''
import json, os, signal, sys, time

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "play.json")) as f:
    play = json.load(f)
argv = sys.argv[1:]
entry = {"argv": [sys.argv[0]] + argv}


def done(answer):
    with open(os.path.join(here, "log.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")
    if "out_hex" in answer:
        sys.stdout.buffer.write(bytes.fromhex(answer["out_hex"]))
    else:
        sys.stdout.write(answer.get("out", ""))
    sys.stdout.flush()
    sys.stderr.write(answer.get("err", ""))
    sys.exit(answer.get("status", 0))


command = argv[0]
pidfile = os.path.join(here, "run.pid")
if command == "version":
    done(play.get("version", {"out": "24.0.0\n"}))
elif command == "images":
    done(play.get("images", {}))
elif command == "image":
    if argv[-1] in play.get("missing", []):
        done({"err": "Error: No such image: " + argv[-1] + "\n", "status": 1})
    done(play.get("image", {"out": "sha256:0123\n"}))
elif command == "pull":
    done(play.get("pull", {"out": "pulled\n"}))
elif command == "kill":
    try:
        with open(pidfile) as f:
            pid = int(f.read())
        os.remove(pidfile)
    except FileNotFoundError:
        done({"err": "Error response from daemon: No such container: " + argv[-1] + "\n", "status": 1})
    os.kill(pid, signal.SIGTERM)
    done({"out": argv[-1] + "\n"})
elif command == "run":
    volume = argv[argv.index("-v") + 1]
    source = volume.split(":")[0]
    path = os.path.join(source, argv[-1])
    entry["mount"] = volume
    entry["file"] = path
    entry["found"] = os.path.isfile(path)
    if entry["found"]:
        with open(path) as f:
            entry["text"] = f.read()
    answer = play.get("run", {})
    if answer.get("interrupt"):
        def killed(s, f):
            done(answer)
        signal.signal(signal.SIGTERM, killed)
        answer = dict(answer, status=137)
        with open(pidfile, "w") as f:
            f.write(str(os.getpid()))
        os.kill(os.getppid(), getattr(signal, answer.get("signal", "SIGINT")))
        time.sleep(20)
        done(dict(answer, status=99))
    done(answer)
else:
    done({"err": "unknown command " + command + "\n", "status": 2})
'''


def image_lines(*rows):
    """`docker images` output: one "repository tag id" line per row."""
    return {"out": "".join(f"{r} {t} {i}\n" for r, t, i in rows)}


COLLECTION = image_lines(
    ("satex/glucose", "2020", "aa01"),
    ("satex/glucose", "2018", "aa02"),
    ("satex/cadical", "2019", "bb01"),
    ("satex/kissat", "<none>", "cc01"),
    ("other/glucose", "2018", "dd01"),
    ("<none>", "<none>", "ee01"),
)


class StandIn:
    def __init__(self, directory):
        self.dir = directory
        self.path = str(directory / "docker")
        self.play()

    def play(self, **answers):
        """Sets the answers; the collection holds glucose 2018 and 2020 and
        cadical 2019 unless "images" says otherwise."""
        answers.setdefault("images", COLLECTION)
        (self.dir / "play.json").write_text(json.dumps(answers))

    def log(self, command=None):
        """The calls made so far (of one command), in order."""
        path = self.dir / "log.jsonl"
        entries = [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []
        return [e for e in entries if command is None or e["argv"][1] == command]

    def clear(self):
        (self.dir / "log.jsonl").unlink(missing_ok=True)


@pytest.fixture
def docker(tmp_path, monkeypatch):
    directory = tmp_path / "docker-bin"
    directory.mkdir()
    script = directory / "docker"
    script.write_text(f"#!{sys.executable} -S\n{SCRIPT}")  # no site: starts faster
    script.chmod(0o755)
    monkeypatch.setenv("PATH", f"{directory}{os.pathsep}{os.environ.get('PATH', '')}")
    assert shutil.which("docker") == str(script)
    return StandIn(directory)
