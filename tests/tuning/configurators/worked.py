"""The worked example of the configurator files: a launcher with depth and
the two-level Choice mode, and a configurable with alpha (seven parameters,
four conditions), plus a few small configurables. Module level, so that the
scenarios pickle."""

from quelmor.blackbox import ExecutionConstraints, RunSolver
from quelmor.tuning.basis import Bool, Categorical, Choice, Int, Real, ac

from .scenarios import Box  # noqa: F401  (a black box with x in 1..10, default 5)

_option0 = Int(1, 10, default=5)
_option1 = Choice(Bool(default=False), Real(0.5, 2, default=1.0), default=Bool(default=False))


@ac
def launcher(depth: Int(1, 4, default=2), mode: Choice(_option0, _option1, default=_option0), instance=None):
    return depth


@ac
def alpha(alpha: Real(0, 1, default=0.25)):
    return alpha


@ac
def plain_launcher(instance=None, seed=None):
    return instance


def real_box(low, high, default):
    """A black-box class with one real parameter over [low, high]."""
    return type("RealBox", (Box,), {"config": {"r": Real(low, high, default=default)}})


def categorical_box(options, default):
    return type("CatBox", (Box,), {"config": {"c": Categorical(*options, default=default)}})


def constraints(**limits):
    return ExecutionConstraints(RunSolver(), **limits)


WORKED_PCS = """\
_0_0__depth integer [1,4] [2]
_1_0__mode__choice categorical {'0','1'} ['0']
_2_0__mode__option0 integer [1,10] [5]
_3_0__mode__option1__choice categorical {'0','1'} ['0']
_4_0__mode__option1__option0 categorical {'True','False'} ['False']
_5_0__mode__option1__option1 real [0.5,2] [1.0]
_6_1__alpha real [0,1] [0.25]
_2_0__mode__option0 | _1_0__mode__choice == '0'
_3_0__mode__option1__choice | _1_0__mode__choice == '1'
_4_0__mode__option1__option0 | _3_0__mode__option1__choice == '0'
_5_0__mode__option1__option1 | _3_0__mode__option1__choice == '1'
"""

# The documented listing, four blanks standing for each tab.
WORKED_CONF = """\
<?xml version="1.0" ?>
<algconf>
    <node type="and" name="root" domain="[0, 0]" ignore="true">
        <node type="and" name="_0_0__depth" prefix="-_0_0__depth " domain="[1, 4]"/>
        <node type="or" name="_1_0__mode__choice" prefix="-_1_0__mode__choice " domain="{0,1}">
            <node type="and" name="_2_0__mode__option0" prefix="-_2_0__mode__option0 " domain="[1, 10]" or-domain="{0}"/>
            <node type="or" name="_3_0__mode__option1__choice" prefix="-_3_0__mode__option1__choice " domain="{0,1}" or-domain="{1}">
                <node type="and" name="_4_0__mode__option1__option0" prefix="-_4_0__mode__option1__option0 " domain="{True,False}" or-domain="{0}"/>
                <node type="and" name="_5_0__mode__option1__option1" prefix="-_5_0__mode__option1__option1 " domain="[0.5, 2.0]" or-domain="{1}"/>
            </node>
        </node>
        <node type="and" name="_6_1__alpha" prefix="-_6_1__alpha " domain="[0.0, 1.0]"/>
    </node>
    <seedgenome elite="true">
        <param name="root" value="0"/>
        <param name="_0_0__depth" value="2"/>
        <param name="_1_0__mode__choice" value="0"/>
        <param name="_2_0__mode__option0" value="5"/>
        <param name="_3_0__mode__option1__choice" value="0"/>
        <param name="_4_0__mode__option1__option0" value="False"/>
        <param name="_5_0__mode__option1__option1" value="1.0"/>
        <param name="_6_1__alpha" value="0.25"/>
    </seedgenome>
</algconf>""".replace("    ", "\t")
