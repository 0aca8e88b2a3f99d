"""The examples run and do what their docstrings say."""

from __future__ import annotations

import importlib.util
import pathlib

EXAMPLES = pathlib.Path(__file__).parents[2] / "examples"


def _load(name: str):
    spec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_qp_layer_learns_the_returns(capsys):
    example = _load("learn_qp_layer")
    assert example.main() < 1e-5
    lines = capsys.readouterr().out.splitlines()
    # A header, seven reports of the loss, the true returns.
    assert len(lines) == 9
    first, last = float(lines[1].split()[1]), float(lines[-2].split()[1])
    assert last < 1e-5 * first
