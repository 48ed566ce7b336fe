import importlib.util
import pathlib


def test_solvers_demo_runs(capsys):
    path = pathlib.Path(__file__).parents[2] / "examples" / "solvers_demo.py"
    found = importlib.util.spec_from_file_location("solvers_demo", path)
    demo = importlib.util.module_from_spec(found)
    found.loader.exec_module(demo)
    demo.main()
    out = capsys.readouterr().out
    assert "satisfiable: True" in out and "model checks: True" in out
