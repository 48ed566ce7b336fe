"""A concrete configurator scenario over TunerBase, with the keyword
defaults of a runtime scenario, and the configurables of the worked example:
a launcher with depth and the two-level Choice mode, and a configurable
with alpha."""

from quelmor.blackbox import BlackBox, ExecutionConstraints, RunSolver
from quelmor.tuning.basis import Bool, Choice, Int, Real, ac
from quelmor.tuning.configurators import TunerBase


class Scenario(TunerBase):
    """Writes nothing: the base's checks and tables are what is tested."""

    def __init__(self, launcher, global_cfg=(), **kwargs):
        args = dict(constraints=ExecutionConstraints(RunSolver()), run_obj="runtime", data_kwarg=None,
                    seed_kwarg=None, quality_regex=None, cost_max=10)
        args.update(kwargs)
        super().__init__("smac", launcher, global_cfg, **args)

    def _generate_inst_file(self, out_dir):
        pass

    def _generate_params_file(self, out_dir):
        pass

    def _generate_scenario_file(self, out_dir):
        pass


_small = Int(1, 3, default=1)
_inner = Choice(Bool(default=True), Real(0.0, 1.0, default=0.5), default=Bool(default=True))


@ac
def example_launcher(depth: Int(1, 4, default=2), mode: Choice(_small, _inner, default=_small), instance=None):
    return depth


@ac
def example_alpha(alpha: Real(0.0, 1.0, default=0.5)):
    return alpha


@ac
def nothing_to_tune():
    return None


def plain(instance=None, seed=None):
    return instance


class Box(BlackBox):
    config = {"x": Int(1, 10, default=5)}

    def run(self, instance=None, seed=None):
        return self.configured


class Empty(BlackBox):
    config = {}

    def run(self, instance=None, seed=None):
        return None
