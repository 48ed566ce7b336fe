"""A stand-in for PBLib that logs the calls made into it."""


class Recorder:
    """Every attribute is another recorder; every call is logged as
    (dotted path, arguments) and returns a recorder named after the call.
    Attributes set on it (constants) are kept as they are."""

    def __init__(self, log=None, path="pblib"):
        self._log = [] if log is None else log
        self._path = path

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return Recorder(self._log, f"{self._path}.{name}")

    def __call__(self, *args):
        self._log.append((self._path, args))
        return Recorder(self._log, self._path + "()")

    def __repr__(self):
        return self._path

    @property
    def log(self):
        """The calls so far, recorders shown by their paths."""
        def show(a):
            if isinstance(a, Recorder):
                return a._path.removeprefix("pblib.")
            return [show(x) for x in a] if type(a) is list else a

        return [(path.removeprefix("pblib."), tuple(show(a) for a in args)) for path, args in self._log]
