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


HUB_PUB = "HUBpubHUBpubHUBpubHUBpubHUBpubHUBpubHUBpub="
MESH = """hub:
    address: 10.10.0.1/24
    listen_port: 51820
    endpoint: 203.0.113.10
    private_key_file: {keyfile}
    public_key: {pub}
venues: []
quennet: []
brimlet: []
"""


@pytest.fixture
def net(corvane, tmp_path):
    """An inventory with a hub and an endpoint, bound through CORVANE_MESH, with requests.yaml
    to be beside it (corvane.mesh, corvane.requests)."""
    d = tmp_path / "net"
    d.mkdir()
    corvane.mesh = d / "mesh.yaml"
    corvane.requests = d / "requests.yaml"
    corvane.mesh.write_text(MESH.format(keyfile=d / "hub.key", pub=HUB_PUB))
    corvane.env["CORVANE_MESH"] = str(corvane.mesh)
    return corvane
