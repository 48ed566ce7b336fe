#!/bin/bash
# Started by the configurator once per evaluation, with its own arguments and
# one configuration: hands them unchanged to the scenario's launcher beside
# this script, run by the interpreter that generated the scenario.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec '__@PYTHON#@PATH#__' "$here/python_launcher.py" wrapper-args "$@"
