"""Shared fixtures: run the built corvane binary in a scratch home directory."""
import base64
import hashlib
import os
import shlex
import shutil
import subprocess

import pytest

BIN = os.environ.get("CORVANE_BIN", os.path.join(os.path.dirname(__file__), "../../build/corvane"))


def complete(shell, words, env):
    """What the completion script of `shell` offers after `words` (the last one being typed),
    with the built corvane first on PATH as the shell would find it."""
    script = subprocess.run([BIN, "completion", shell], capture_output=True, text=True,
                            check=True).stdout
    if shell == "bash":
        program = (script + "\nCOMP_WORDS=(%s); COMP_CWORD=%d; _corvane; "
                   'printf "%%s\\n" "${COMPREPLY[@]}"\n'
                   % (" ".join(shlex.quote(w) for w in words), len(words) - 1))
        argv = ["bash", "--norc", "--noprofile"]
    elif shell == "zsh":
        program = ("compdef() { :; }\n_describe() { :; }\n_files() { :; }\n"
                   'compadd() { shift; printf "%%s\\n" "$@"; }\n%s\n'
                   "words=(%s); CURRENT=%d; _corvane\n"
                   % (script, " ".join(shlex.quote(w) for w in words), len(words)))
        argv = ["zsh", "-f"]
    else:
        program = script + "\ncomplete -C %s\n" % shlex.quote(" ".join(words))
        argv = ["fish", "--no-config"]
    if shutil.which(argv[0]) is None:
        pytest.skip(argv[0] + " is not installed")
    path = "%s:%s" % (os.path.dirname(os.path.abspath(BIN)), os.environ["PATH"])
    r = subprocess.run(argv, input=program, capture_output=True, text=True,
                       env=dict(env, PATH=path))
    assert r.returncode == 0, r.stderr
    return sorted(line.split("\t")[0] for line in r.stdout.split("\n") if line)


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


def member_key(kind, name):
    """A WireGuard public key of its own for each member (or registration) of a kind and name:
    one key may stand for one member only."""
    digest = hashlib.sha256(("%s %s" % (kind, name)).encode()).digest()
    return base64.b64encode(digest).decode()


def quiet_host(corvane, tmp_path):
    """An `ip` first on PATH that answers the host check's questions (`ip -j ...`) with a host
    that has no address and no route, and fails anything else: for the commands that check this
    machine's ground before an apply, so that what they report does not hang on its network."""
    bin_dir = tmp_path / "quiet-host"
    bin_dir.mkdir()
    (bin_dir / "ip").write_text('#!/bin/sh\n[ "$1" = -j ] && echo "[]" && exit 0\nexit 1\n')
    (bin_dir / "ip").chmod(0o755)
    corvane.env["PATH"] = f"{bin_dir}:{corvane.env['PATH']}"


HUB_PUB = "HUBpubHUBpubHUBpubHUBpubHUBpubHUBpubHUBpubA="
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
