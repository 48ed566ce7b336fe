"""Access to the docker-packaged SAT solver collection.

Only the repository type the black-box module binds at load stands here so
far; the docker solver box and the rest of the collection's access
(`check_docker`, `prepare_image`, `DOCKER_NS`) come with it.
"""


class Repository:
    """The images of the solver collection that an argument record selects."""

    def __init__(self, args):
        raise NotImplementedError("the docker solver collection is not available yet")
