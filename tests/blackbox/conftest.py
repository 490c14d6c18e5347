"""Shared fixtures: run the built corvane binary in a scratch home directory."""
import os
import subprocess

import pytest

BIN = os.environ.get("CORVANE_BIN", os.path.join(os.path.dirname(__file__), "../../build/corvane"))


class Corvane:
    def __init__(self, home):
        self.home = home
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(home),
            "LANG": "C.UTF-8",
        }

    def run(self, *args, env=None, input=None, cwd=None):
        full_env = dict(self.env)
        if env:
            full_env.update(env)
        full_env = {k: v for k, v in full_env.items() if v is not None}
        return subprocess.run(
            [BIN, *args], capture_output=True, text=True, env=full_env, input=input,
            cwd=cwd or self.home, timeout=60,
        )


@pytest.fixture
def corvane(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    return Corvane(home)
