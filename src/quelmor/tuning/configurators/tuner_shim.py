"""Stand-in for the evaluation shim until its extension module is built.

The evaluation launcher imports `set_wrapper_subparser` from here when it
loads; this file declares the `wrapper-args` sub-command's command line and
nothing else. Running an evaluation through it raises NotImplementedError.
The extension module replaces this file."""

_HELP = ("Execute a configuration workload with the given parameters by creating a subprocess and enforcing "
         "the constraints")

_POSITIONALS = {
    "smac": ("instance", "instance_specifics", "cutoff", "runlen", "seed"),
    "tervane": ("instance", "cutoff", "seed"),
}


def set_wrapper_subparser(configurator, parent):
    parser = parent.add_parser("wrapper-args", help=_HELP)
    parser.set_defaults(action=tuner_shim_main)
    for name in _POSITIONALS.get(configurator.template_name, ()):
        parser.add_argument(name)


def tuner_shim_main(configurator, args, params):
    raise NotImplementedError("The evaluation shim is not built yet")
