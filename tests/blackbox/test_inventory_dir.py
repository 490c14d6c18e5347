"""The inventory directory against another local user: a lock nobody else can hold, and files
nobody else can swap or edit. Whatever is refused names the path and what to do, and nothing is
written, inside the directory or outside it."""
import hashlib
import os
import shutil
import socket
import stat
import subprocess
import tempfile
import time

import pytest
import requests
from pathlib import Path

from conftest import BIN, HUB_PUB, MESH

NOBODY = 65534
needs_root = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                                reason="needs root and setpriv for a second user")
AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]


def files(folder):
    """Every file of the folder with its contents, a link with its target, a FIFO as such."""
    out = {}
    for name in sorted(os.listdir(folder)):
        p = os.path.join(folder, name)
        if os.path.islink(p):
            out[name] = "-> " + os.readlink(p)
        elif stat.S_ISFIFO(os.lstat(p).st_mode):
            out[name] = "fifo"
        else:
            out[name] = open(p, "rb").read()
    return out


@pytest.fixture
def inv(corvane):
    """An inventory in a directory of root's that any user may enter and read (0755), as the
    other user would find it, bound through CORVANE_MESH."""
    d = tempfile.mkdtemp(prefix="corvane-inv-", dir="/tmp")
    os.chmod(d, 0o755)
    net = corvane
    net.mesh = Path(d, "mesh.yaml")
    net.requests = Path(d, "requests.yaml")
    net.mesh.write_text(MESH.format(keyfile=os.path.join(d, "hub.key"), pub=HUB_PUB))
    net.env["CORVANE_MESH"] = str(net.mesh)
    net.env["CORVANE_API_TOKEN"] = "api-token"
    net.requests.write_text(
        "requests:\n    - id: req-00000001\n      token: %s\n      peer_type: venue\n"
        "      name: harbour\n      location: Harbour North\n      guard_type: omada\n"
        "      subnet: 192.168.40.0/24\n      public_key: %s\n      status: pending\n"
        "      created_at: 2027-01-02T10:00:00+01:00\n"
        % (hashlib.sha256(b"r").hexdigest(), "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA="))
    os.chmod(net.requests, 0o600)
    net.dir = d
    yield net
    shutil.rmtree(d, ignore_errors=True)


@needs_root
def test_nobody_else_can_open_the_lock_and_so_cannot_hold_it(inv):
    assert inv.run("brimlet", "add", "7").returncode == 0
    lock = os.path.join(inv.dir, ".corvane.lock")
    assert os.stat(lock).st_mode & 0o777 == 0o600
    # A lock file an older version left readable by all is narrowed by the next command.
    os.chmod(lock, 0o644)
    assert inv.run("brimlet", "add", "8").returncode == 0
    assert os.stat(lock).st_mode & 0o777 == 0o600
    hold = ("import fcntl, sys\nf = open(sys.argv[1], 'rb')\nfcntl.flock(f, fcntl.LOCK_EX)\n"
            "print('held')\n")
    r = subprocess.run([*AS_NOBODY, "/usr/bin/python3", "-c", hold, lock], capture_output=True,
                       text=True, timeout=30)
    assert r.returncode != 0 and "PermissionError" in r.stderr, r.stdout + r.stderr
    r = inv.run("requests", "deny", "req-00000001")
    assert (r.returncode, r.stdout) == (0, "Request req-00000001 denied.\n")


@needs_root
def test_swapped_and_foreign_files_are_refused(inv, tmp_path):
    outside = tmp_path / "unrelated"
    outside.write_text("someone else's secret\n")
    os.chmod(outside, 0o600)
    d = inv.dir
    refusal_of_dir = (f"directory {d} may be changed by other users (mode 0775), who could swap "
                      f"its files: make it its owner's alone (chmod go-w {d})")

    refusal_of_owner = (f"directory {d} belongs to uid {NOBODY}, who could swap its files: run "
                        f"corvane as its owner, or give it to uid 0 that runs corvane (chown 0 {d})")

    def link(name, target):
        os.unlink(os.path.join(d, name)) if os.path.lexists(os.path.join(d, name)) else None
        os.symlink(target, os.path.join(d, name))

    def fifo(name):
        os.unlink(os.path.join(d, name)) if os.path.lexists(os.path.join(d, name)) else None
        os.mkfifo(os.path.join(d, name))
        os.chown(os.path.join(d, name), NOBODY, NOBODY)

    def fifo_refusal(name):
        return (f"{os.path.join(d, name)} is not a regular file, which corvane does not open "
                "there: put the file itself in its place")

    def link_refusal(name):
        return (f"{os.path.join(d, name)} is a symbolic link, which corvane does not follow "
                "there: put the file itself in its place")

    cases = [
        # (what the other user did, command, the refusal in its error line)
        (lambda: os.chmod(d, 0o775), ["brimlet", "add", "9"], refusal_of_dir),
        (lambda: os.chmod(d, 0o775), ["requests", "list"], refusal_of_dir),
        (lambda: os.chmod(d, 0o775), ["invite", "brimlet", "9"], refusal_of_dir),
        (lambda: os.chmod(d, 0o775), ["serve", "--listen", "127.0.0.1:0"], refusal_of_dir),
        # Its owner could remove the lock while a command holds it, and let a second one in.
        (lambda: os.chown(d, NOBODY, NOBODY), ["brimlet", "add", "9"], refusal_of_owner),
        (lambda: os.chown(d, NOBODY, NOBODY), ["serve", "--listen", "127.0.0.1:0"],
         refusal_of_owner),
        (lambda: link(".corvane.lock", str(tmp_path / "made-outside")), ["brimlet", "add", "9"],
         link_refusal(".corvane.lock")),
        (lambda: link("invites.yaml", str(outside)), ["invite", "brimlet", "9"],
         link_refusal("invites.yaml")),
        (lambda: link("requests.yaml", str(outside)), ["requests", "list"],
         link_refusal("requests.yaml")),
        # A FIFO would hold the command (and the API) in its open for ever.
        (lambda: fifo(".corvane.lock"), ["brimlet", "add", "9"], fifo_refusal(".corvane.lock")),
        (lambda: fifo("requests.yaml"), ["requests", "list"], fifo_refusal("requests.yaml")),
        (lambda: os.chown(inv.requests, NOBODY, NOBODY), ["requests", "approve", "req-00000001"],
         f"{inv.requests} belongs to uid {NOBODY}, not to uid 0 that runs corvane: run corvane "
         f"as its owner, or take the file over (chown 0 {inv.requests})"),
    ]
    pristine = (inv.mesh.read_text(), inv.requests.read_text())
    for hostile, args, refusal in cases:
        for name in (".corvane.lock", "invites.yaml"):
            if os.path.lexists(os.path.join(d, name)):
                os.unlink(os.path.join(d, name))
        if os.path.islink(inv.requests) or stat.S_ISFIFO(os.lstat(inv.requests).st_mode):
            os.unlink(inv.requests)
        inv.mesh.write_text(pristine[0])
        inv.requests.write_text(pristine[1])
        os.chown(inv.requests, 0, 0)
        os.chown(d, 0, 0)
        os.chmod(d, 0o755)
        hostile()
        before = files(d)
        r = inv.run(*args)
        assert r.returncode == 1, (args, r.stdout)
        assert refusal in r.stderr.split("\n")[0], (args, r.stderr)
        after = files(d)
        if ".corvane.lock" not in before:
            after.pop(".corvane.lock", None)  # the lock, taken before the file is read
        assert after == before, args
        assert outside.read_text() == "someone else's secret\n"
        assert not (tmp_path / "made-outside").exists()


@needs_root
def test_the_api_refuses_a_request_file_another_user_made(inv, tmp_path):
    os.chown(inv.requests, NOBODY, NOBODY)
    log = tmp_path / "serve.log"
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with open(log, "w") as f:
        proc = subprocess.Popen([BIN, "serve", "--listen", f"127.0.0.1:{port}"],
                                env=dict(inv.env, CORVANE_API_TOKEN="t"), stderr=f,
                                stdout=subprocess.DEVNULL)
    try:
        for _ in range(500):
            try:
                requests.get(f"http://127.0.0.1:{port}/api/v1/health", timeout=1)
                break
            except requests.ConnectionError:
                time.sleep(0.01)
        r = requests.post(f"http://127.0.0.1:{port}/api/v1/register",
                          headers={"Authorization": "Bearer t"},
                          json={"peer_type": "brimlet", "name": "9",
                                "public_key": "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCA="})
        assert (r.status_code, r.json()) == (500, {"error": "internal error"})
    finally:
        proc.kill()
        proc.wait()
    assert f"{inv.requests} belongs to uid {NOBODY}" in log.read_text()
