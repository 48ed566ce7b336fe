"""Access to the collection of SAT solvers packaged as docker images.

The collection is the set of images that the local docker engine holds
under the namespace `DOCKER_NS`: an image "satex/glucose:2018" is the solver
"glucose:2018". Solvers are added by building or loading such images; the
layer asks the docker client for the list each time a `Repository` is made
and never pulls an image on its own (see `prepare_image`).

Every docker command that fails raises `subprocess.CalledProcessError`
whose `output` holds, as bytes, everything the command printed (its
standard output, then its standard error) and whose `stderr` holds the
standard error alone.
"""

import fnmatch
import shutil
import subprocess
from collections import namedtuple

__all__ = ["DOCKER_NS", "Image", "Repository", "check_docker", "prepare_image"]

DOCKER_NS = "satex"

# One image of the collection: the solver name ("glucose:2018"), the name
# docker knows it by ("satex/glucose:2018") and its image id.
Image = namedtuple("Image", ["name", "full_name", "id"])

# What `docker images` prints per image: no field can hold a blank.
_IMAGES_FORMAT = "{{.Repository}} {{.Tag}} {{.ID}}"


def _docker(argv):
    """Runs one docker command and returns its standard output (bytes)."""
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise subprocess.CalledProcessError(done.returncode, argv, output=done.stdout + done.stderr,
                                            stderr=done.stderr)
    return done.stdout


def check_docker():
    """The docker command prefix: the docker client found on the executable
    search path, once it has reached its engine.

    Raises FileNotFoundError without a client, and CalledProcessError when
    the client cannot reach the engine.
    """
    docker = shutil.which("docker")
    if docker is None:
        raise FileNotFoundError("The docker client was not found on the executable search path")
    prefix = [docker]
    _docker(prefix + ["version", "--format", "{{.Server.Version}}"])
    return prefix


def _list_images(prefix):
    """Every image of the collection, as (name, image) pairs."""
    out = _docker(prefix + ["images", "--filter", f"reference={DOCKER_NS}/*", "--format", _IMAGES_FORMAT])
    found = {}
    for line in out.decode("utf-8", "replace").splitlines():
        fields = line.split()
        if len(fields) != 3:
            continue
        repository, tag, image_id = fields
        # Untagged images cannot be started by name.
        if not repository.startswith(DOCKER_NS + "/") or tag == "<none>":
            continue
        name = f"{repository[len(DOCKER_NS) + 1:]}:{tag}"
        found[name] = Image(name, f"{repository}:{tag}", image_id)
    return found


def _matches(name, pattern):
    """A pattern is a shell-style pattern of a whole name ("glucose:2018",
    "gluc*", "*:2020"); one without a colon also selects by solver alone, so
    "glucose" selects every year of it."""
    if fnmatch.fnmatchcase(name, pattern):
        return True
    return ":" not in pattern and fnmatch.fnmatchcase(name.split(":", 1)[0], pattern)


class Repository:
    """The images of the collection that an argument record selects.

    `args` has either `pattern` (a text, see `_matches`) or `all` (true
    selects every image, false none), and `refresh_list`, which changes
    nothing here: the list is read from docker each time. `images` maps each
    selected solver name to its `Image`, in the order of the names.
    """

    def __init__(self, args):
        self.args = args
        if hasattr(args, "pattern"):
            pattern = args.pattern
            if not isinstance(pattern, str):
                raise TypeError(f"Expected the solver pattern to be a text, but found {type(pattern)}")

            def wanted(name):
                return _matches(name, pattern)
        else:
            every = bool(args.all)

            def wanted(name):
                return every

        found = _list_images(check_docker())
        self.images = {name: found[name] for name in sorted(found) if wanted(name)}


def prepare_image(args, docker_argv, image):
    """Makes sure docker can start `image` (a full name).

    `args` is a run record (`pretend`, `pull`, and for a run with a time
    limit `timeout` and `fail_if_timeout`, which the container gets itself).
    With `pull` the image is pulled from its registry, unless `pretend`;
    otherwise it must already be known to the engine. It is never pulled
    without being asked: the name's namespace on a public registry is not the
    collection's, so what it holds is not to be run unchecked. Returns whether
    the image is (or, pretending, would be) pulled.
    """
    if args.pull:
        if not args.pretend:
            _docker(list(docker_argv) + ["pull", image])
        return True
    _docker(list(docker_argv) + ["image", "inspect", "--format", "{{.Id}}", image])
    return False
