"""The docker solver collection layer, against the docker stand-in: finding
docker, listing and selecting images, preparing an image, and the bytes
output of failed docker commands."""

import subprocess

import pytest

from quelmor.blackbox import satex
from quelmor.blackbox.boxkit import SatexArgsInfo, SatexArgsInfoNoPattern, SatexArgsRun, SatexArgsRunTimeout

from .docker_standin import docker, image_lines  # noqa: F401


def test_check_docker_gives_the_client_found_on_path(docker):
    assert satex.check_docker() == [docker.path]
    assert [e["argv"][1:] for e in docker.log()] == [["version", "--format", "{{.Server.Version}}"]]


def test_check_docker_without_a_client_or_an_engine(docker, monkeypatch, tmp_path):
    docker.play(version={"err": "Cannot connect to the Docker daemon. Is the docker daemon running?\n",
                         "status": 1})
    with pytest.raises(subprocess.CalledProcessError) as e:
        satex.check_docker()
    assert e.value.returncode == 1 and e.value.output == b"Cannot connect to the Docker daemon. Is the docker " \
                                                         b"daemon running?\n"
    monkeypatch.setenv("PATH", str(tmp_path))  # nothing there
    with pytest.raises(FileNotFoundError, match="docker client was not found"):
        satex.check_docker()


@pytest.mark.parametrize("args, names", [
    (SatexArgsInfoNoPattern(True, False), ["cadical:2019", "glucose:2018", "glucose:2020"]),
    (SatexArgsInfoNoPattern(False, False), []),
    (SatexArgsInfo("glucose:2018", False), ["glucose:2018"]),
    (SatexArgsInfo("glucose", False), ["glucose:2018", "glucose:2020"]),
    (SatexArgsInfo("gl*", False), ["glucose:2018", "glucose:2020"]),
    (SatexArgsInfo("*:2019", False), ["cadical:2019"]),
    (SatexArgsInfo("glucose:2019", False), []),
    (SatexArgsInfo("Glucose", True), []),
])
def test_repository_selects_images_of_the_namespace_in_name_order(docker, args, names):
    repo = satex.Repository(args)
    assert list(repo.images) == names and repo.args is args
    # Untagged images and other namespaces are not solvers of the collection.
    listing = docker.log("images")[0]["argv"][1:]
    assert listing == ["images", "--filter", "reference=satex/*", "--format", "{{.Repository}} {{.Tag}} {{.ID}}"]
    if names:
        image = repo.images[names[0]]
        assert image.name == names[0] and image.full_name == f"{satex.DOCKER_NS}/{names[0]}"


def test_repository_errors(docker):
    docker.play(images={"out_hex": b"\xff broken\n".hex(), "err": "boom\n", "status": 3})
    with pytest.raises(subprocess.CalledProcessError) as e:
        satex.Repository(SatexArgsInfo("glucose", False))
    assert e.value.output == b"\xff broken\nboom\n" and e.value.stderr == b"boom\n"
    with pytest.raises(TypeError, match="pattern to be a text"):
        satex.Repository(SatexArgsInfo(None, False))


def test_prepare_image(docker):
    prefix = [docker.path]
    assert satex.prepare_image(SatexArgsRun(False, False), prefix, "satex/glucose:2018") is False
    assert satex.prepare_image(SatexArgsRunTimeout(False, False, 30, False), prefix, "satex/glucose:2018") is False
    assert satex.prepare_image(SatexArgsRun(True, True), prefix, "satex/glucose:2018") is True  # pretends
    assert satex.prepare_image(SatexArgsRun(False, True), prefix, "satex/glucose:2018") is True
    assert [e["argv"][1:] for e in docker.log()] == [
        ["image", "inspect", "--format", "{{.Id}}", "satex/glucose:2018"],
        ["image", "inspect", "--format", "{{.Id}}", "satex/glucose:2018"],
        ["pull", "satex/glucose:2018"],
    ]
    # A missing image is never pulled without being asked.
    docker.clear()
    docker.play(missing=["satex/gone:2018"])
    with pytest.raises(subprocess.CalledProcessError) as e:
        satex.prepare_image(SatexArgsRun(False, False), prefix, "satex/gone:2018")
    assert e.value.output == b"Error: No such image: satex/gone:2018\n"
    assert [e["argv"][1] for e in docker.log()] == ["image"]
