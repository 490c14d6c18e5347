"""Faults around the inventory files and the WireGuard tools: a full disk under every command
that saves and under the API, SIGKILL in the middle of saves, files that turn unreadable under a
running server, and a `wg` that hangs or floods its output."""
import datetime
import errno
import hashlib
import os
import random
import re
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest
import requests
import yaml

from conftest import BIN, member_key

SafeLoader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)

TOKEN = "fault-api-token"
HUB_PUB = "HUBpubHUBpubHUBpubHUBpubHUBpubHUBpubHUBpubA="
HUB_PRIV = "oBnVPPlhVoFjRrYbxyL9HzBUlo4y7S7rtKVkLOmMK24="
INTERNAL = '{"error":"internal error"}\n'
ROOT = os.geteuid() == 0
needs_root = pytest.mark.skipif(not ROOT or shutil.which("unshare") is None,
                                reason="needs root and unshare for private namespaces")


def inventory(keyfile, venues=(), quennet=(), brimlet=(), location="Harbour North"):
    """mesh.yaml text with the named members (quennet and brimlet ids numeric)."""
    text = ("hub:\n    address: 10.10.0.1/24\n    listen_port: 51820\n"
            "    endpoint: 203.0.113.10\n    private_key_file: %s\n    public_key: %s\n"
            % (keyfile, HUB_PUB))
    text += "venues:\n" if venues else "venues: []\n"
    for slot, name in enumerate(venues, 1):
        text += ("    - name: %s\n      location: %s\n      address: 10.10.%d.1/32\n"
                 "      lan: 10.0.%d.0/24\n      public_key: %s\n      guard_type: omada\n"
                 % (name, location, slot, slot, member_key("venue", name)))
    text += "quennet:\n" if quennet else "quennet: []\n"
    for q in quennet:
        text += ("    - id: \"%d\"\n      address: 10.10.%d.1/32\n      lan: 10.0.%d.0/24\n"
                 "      public_key: %s\n" % (q, q, q, member_key("quennet", q)))
    text += "brimlet:\n" if brimlet else "brimlet: []\n"
    for b in brimlet:
        text += "    - id: \"%d\"\n      address: 10.10.100.%d/32\n      public_key: %s\n" % (
            b, b, member_key("brimlet", b))
    return text


# Requests filed a moment ago: none expires under a running server.
CREATED = datetime.datetime.now().astimezone().isoformat(timespec="seconds")


def request(rid, peer_type="brimlet", name=None, status="pending"):
    text = ("    - id: %s\n      token: %s\n      peer_type: %s\n      name: \"%s\"\n"
            % (rid, hashlib.sha256(rid.encode()).hexdigest(), peer_type, name or rid))
    if peer_type == "venue":
        text += "      location: Harbour North\n      guard_type: omada\n"
    text += ("      public_key: %s\n      status: %s\n      created_at: %s\n"
             % (member_key(peer_type, name or rid), status, CREATED))
    return text


def requests_file(*reqs):
    return "requests:\n" + "".join(reqs)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def temporaries(folder):
    return [f for f in os.listdir(folder) if ".tmp-" in f]


def start_serve(prefix, mesh, env, log, user_env=None, flags=()):
    """`corvane serve` on a free loopback port, run through `prefix`; returns (process, url)."""
    port = free_port()
    url = "http://127.0.0.1:%d" % port
    full_env = dict(env, CORVANE_API_TOKEN=TOKEN, **(user_env or {}))
    proc = subprocess.Popen([*prefix, BIN, "serve", "--mesh", mesh, "--listen",
                             "127.0.0.1:%d" % port, *flags], env=full_env,
                            stdout=subprocess.DEVNULL, stderr=log, cwd="/")
    for _ in range(1000):
        try:
            requests.get(url + "/api/v1/health", timeout=2)
            return proc, url
        except requests.ConnectionError:
            assert proc.poll() is None, "serve exited with %s" % proc.returncode
            time.sleep(0.02)
    proc.kill()
    raise AssertionError("serve did not come up")


def register(url, name, peer_type="brimlet"):
    body = {"peer_type": peer_type, "name": name, "public_key": member_key(peer_type, name)}
    return requests.post(url + "/api/v1/register", json=body,
                         headers={"Authorization": "Bearer " + TOKEN}, timeout=30)


class Jail:
    """A private mount namespace, held open by a sleeping process, with a small tmpfs over
    `folder` and an empty one over /etc/wireguard. The test reaches the namespace's files
    through /proc/PID/root and runs commands in it with nsenter."""

    def __init__(self, folder, size):
        script = ('mount -t tmpfs -o size=%s,mode=0755 tmpfs "$1" && '
                  "mount -t tmpfs -o mode=0700 tmpfs /etc/wireguard && echo ready && "
                  "exec sleep 100000" % size)
        self.folder = folder
        self.holder = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c",
                                        script, "jail", folder], stdout=subprocess.PIPE)
        assert self.holder.stdout.readline() == b"ready\n"
        self.root = "/proc/%d/root" % self.holder.pid
        self.prefix = ["nsenter", "-t", str(self.holder.pid), "-m", "--"]

    def path(self, *parts):
        return os.path.join(self.root + self.folder, *parts)

    def run(self, args, env):
        return subprocess.run([*self.prefix, BIN, *args], capture_output=True, text=True,
                              env=env, cwd="/", timeout=60)

    def fill(self):
        """Fills the tmpfs to the last byte."""
        with open(self.path("filler"), "ab", buffering=0) as f:
            for chunk in (1 << 16, 4096, 1):
                try:
                    while True:
                        f.write(b"\0" * chunk)
                except OSError as e:
                    assert e.errno == errno.ENOSPC

    def close(self):
        self.holder.kill()
        self.holder.wait()


# Every command path that saves, with the file it would change and the first line it must
# print. {mesh} and {requests} stand for the files' paths in the jail.
FULL_DISK_CASES = [
    (["venue", "add", "v9", "--location", "L", "--guard", "omada"],
     "Error: writing mesh file: write {mesh}: No space left on device"),
    (["quennet", "add", "77"], "Error: writing mesh file: write {mesh}: No space left on device"),
    (["brimlet", "add", "9"], "Error: writing mesh file: write {mesh}: No space left on device"),
    (["venue", "remove", "v1"], "Error: writing mesh file: write {mesh}: No space left on device"),
    (["quennet", "remove", "55"],
     "Error: writing mesh file: write {mesh}: No space left on device"),
    (["brimlet", "remove", "7"], "Error: writing mesh file: write {mesh}: No space left on device"),
    (["requests", "approve", "req-00000001"],
     "Error: saving mesh: writing mesh file: write {mesh}: No space left on device"),
    (["requests", "deny", "req-00000001"],
     "Error: writing requests file: write {requests}: No space left on device"),
    (["requests", "delete", "req-00000001"],
     "Error: writing requests file: write {requests}: No space left on device"),
]


@pytest.fixture
def jail(corvane, tmp_path):
    if not ROOT or shutil.which("unshare") is None or shutil.which("nsenter") is None:
        pytest.skip("needs root, unshare and nsenter for a private mount namespace")
    folder = tempfile.mkdtemp(prefix="corvane-faults-", dir="/tmp")
    j = Jail(folder, "256k")
    j.mesh = os.path.join(folder, "mesh.yaml")
    j.requests = os.path.join(folder, "requests.yaml")
    with open(j.path("mesh.yaml"), "w") as f:
        f.write(inventory(os.path.join(folder, "hub.key"), venues=["v1", "v2"], quennet=[55],
                          brimlet=[7, 8]))
    with open(j.path("requests.yaml"), "w") as f:
        f.write(requests_file(request("req-00000001", name="31"),
                              request("req-00000002", name="32")))
    os.chmod(j.path("requests.yaml"), 0o600)
    j.env = dict(corvane.env, CORVANE_MESH=j.mesh)
    yield j
    j.close()
    shutil.rmtree(folder, ignore_errors=True)


def snapshot(jail):
    return {name: open(jail.path(name), "rb").read() for name in ("mesh.yaml", "requests.yaml")}


def test_a_full_disk_fails_every_save_and_keeps_the_old_files(jail):
    before = snapshot(jail)
    jail.fill()
    for args, first_line in FULL_DISK_CASES:
        r = jail.run(args, jail.env)
        expected = first_line.format(mesh=jail.mesh, requests=jail.requests)
        assert (r.returncode, r.stderr.split("\n")[0]) == (1, expected), (args, r.stderr)
        assert "Usage:" in r.stderr
        assert r.stdout == "", args  # nothing claimed added or removed
        assert snapshot(jail) == before, args
        assert temporaries(jail.path()) == [], args
    # Space again: the same commands go through.
    os.unlink(jail.path("filler"))
    for args in (["brimlet", "add", "9"], ["requests", "deny", "req-00000002"]):
        r = jail.run(args, jail.env)
        assert r.returncode == 0, (args, r.stderr)
    assert [b["id"] for b in yaml.safe_load(open(jail.path("mesh.yaml")))["brimlet"]] == \
        ["7", "8", "9"]


def test_a_full_disk_between_the_two_saves_of_an_approval_puts_the_inventory_back(jail):
    # A request file many pages long, and room for the new inventory but not for it: the
    # member is saved, the marking of the request is not, and the member is taken out again.
    with open(jail.path("requests.yaml"), "w") as f:
        f.write(requests_file(*(request("req-%08d" % i, name=str(30 + i)) for i in range(1, 80))))
    jail.fill()
    os.truncate(jail.path("filler"), os.stat(jail.path("filler")).st_size - 8192)
    before = snapshot(jail)
    r = jail.run(["requests", "approve", "req-00000001"], jail.env)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.split("\n")[0] == ("Error: saving requests: writing requests file: write %s: "
                                       "No space left on device" % jail.requests)
    assert snapshot(jail) == before
    assert temporaries(jail.path()) == []

    os.unlink(jail.path("filler"))
    r = jail.run(["requests", "approve", "req-00000001"], jail.env)
    assert (r.returncode, r.stdout) == (0, 'Tarnel Brimlet "31" added (address: '
                                           '10.10.100.31/32)\nRequest req-00000001 approved.\n'), \
        r.stderr
    assert [b["id"] for b in yaml.safe_load(open(jail.path("mesh.yaml")))["brimlet"]] == \
        ["7", "8", "31"]
    stored = yaml.safe_load(open(jail.path("requests.yaml")))["requests"]
    assert [q["status"] for q in stored[:2]] == ["approved", "pending"]


def test_a_full_disk_under_hub_init_leaves_no_inventory(jail):
    jail.fill()
    fresh = os.path.join(jail.folder, "mesh.yaml.new")
    r = jail.run(["hub", "init", "--mesh", fresh], jail.env)
    assert r.returncode == 1
    assert r.stderr.split("\n")[0] == \
        "Error: saving mesh: writing mesh file: write %s: No space left on device" % fresh
    assert r.stdout == ""
    assert not os.path.exists(jail.path("mesh.yaml.new"))
    assert temporaries(jail.path()) == []
    # The key written for the inventory is taken away again: it would refuse the next init.
    assert os.listdir(jail.root + "/etc/wireguard") == []


def test_a_full_disk_under_the_api_answers_500_and_the_server_recovers(jail, tmp_path):
    with open(tmp_path / "serve.log", "w") as log:
        proc, url = start_serve(jail.prefix, jail.mesh, jail.env, log)
    try:
        jail.fill()
        before = snapshot(jail)
        for name in ("40", "41"):
            r = register(url, name)
            assert (r.status_code, r.headers["Content-Type"], r.text) == \
                (500, "application/json", INTERNAL)
            assert requests.get(url + "/api/v1/health").status_code == 200
        assert snapshot(jail) == before
        assert temporaries(jail.path()) == []
        assert proc.poll() is None
        os.unlink(jail.path("filler"))
        r = register(url, "42")
        assert r.status_code == 201, r.text
        stored = yaml.safe_load(open(jail.path("requests.yaml")))["requests"]
        assert [q["name"] for q in stored] == ["31", "32", "42"]
    finally:
        proc.kill()
        proc.wait()
    assert "error saving requests: writing requests file: write %s: No space left on device" \
        % jail.requests in (tmp_path / "serve.log").read_text()


def load_state(folder):
    """The inventory's venue names, brimlet ids and request statuses, read with PyYAML."""
    mesh = yaml.load(open(os.path.join(folder, "mesh.yaml")), Loader=SafeLoader)
    path = os.path.join(folder, "requests.yaml")
    stored = yaml.load(open(path), Loader=SafeLoader)["requests"] if os.path.exists(path) else []
    return ({v["name"] for v in mesh["venues"]}, {b["id"] for b in mesh["brimlet"]},
            {q["id"]: q["status"] for q in stored})


def assert_corvane_reads(corvane, env, state):
    venues, _, reqs = state
    listed = corvane.run("venue", "list", env=env)
    assert listed.returncode == 0, listed.stderr
    assert len(listed.stdout.splitlines()) == len(venues) + 1
    listed = corvane.run("requests", "list", "--all", env=env)
    assert listed.returncode == 0, listed.stderr
    assert len(listed.stdout.splitlines()) == (len(reqs) + 1 if reqs else 1)


def test_sigkill_in_the_middle_of_saves_never_tears_a_file(corvane, tmp_path):
    """Commands that save are killed at random moments; after each kill both files parse, every
    acknowledged change is there and the killed change is there whole or not at all."""
    folder = str(tmp_path / "net")
    os.mkdir(folder)
    # Long locations make mesh.yaml about 250 KB, so saves take long enough to be hit.
    with open(os.path.join(folder, "mesh.yaml"), "w") as f:
        f.write(inventory(os.path.join(folder, "hub.key"),
                          venues=["site-%d" % i for i in range(1, 41)], brimlet=range(1, 151),
                          location="x" * 6000))
    rids = ["req-%08x" % i for i in range(1, 401)]
    with open(os.path.join(folder, "requests.yaml"), "w") as f:
        f.write(requests_file(*(request(rid, name="r%d" % i) for i, rid in enumerate(rids))))
    env = dict(corvane.env, CORVANE_MESH=os.path.join(folder, "mesh.yaml"))
    rng = random.Random(1234)
    state = load_state(folder)
    durations = []
    kills = 0
    serial = 0
    for _ in range(50):
        venues, brimlets, reqs = state
        pending = [rid for rid in rids if reqs.get(rid) == "pending"]
        choice = rng.choice(["venue add", "venue remove", "brimlet remove", "approve", "deny",
                             "delete"])
        serial += 1
        if choice == "venue add" and len(venues) < 49:
            args = ["venue", "add", "new-%d" % serial, "--location", "L", "--guard", "omada"]
            after = (venues | {"new-%d" % serial}, brimlets, reqs)
        elif choice == "venue remove" and venues:
            name = rng.choice(sorted(venues))
            args, after = ["venue", "remove", name], (venues - {name}, brimlets, reqs)
        elif choice == "brimlet remove" and brimlets:
            bid = rng.choice(sorted(brimlets))
            args, after = ["brimlet", "remove", bid], (venues, brimlets - {bid}, reqs)
        elif choice == "approve" and pending and len(brimlets) < 250:
            rid = rng.choice(pending)
            name = "r%d" % rids.index(rid)
            args = ["requests", "approve", rid]
            after = (venues, brimlets | {name}, dict(reqs, **{rid: "approved"}))
        elif choice == "deny" and pending:
            # A request whose approval a kill cut short goes with its member.
            rid = rng.choice(pending)
            args = ["requests", "deny", "--remove-member", rid]
            after = (venues, brimlets - {"r%d" % rids.index(rid)}, dict(reqs, **{rid: "denied"}))
        elif choice == "delete" and pending:
            rid = rng.choice(pending)
            args = ["requests", "delete", rid]
            after = (venues, brimlets, {k: v for k, v in reqs.items() if k != rid})
        else:
            continue
        proc = subprocess.Popen([BIN, *args], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        # The kill falls somewhere within the time a command has taken so far. A command that
        # ends before it is timed exactly: waiting for it, not sleeping, so that the figures are
        # the commands' own and not the delays'.
        typical = sorted(durations)[len(durations) // 2] if durations else 0.05
        started = time.monotonic()
        try:
            proc.wait(timeout=rng.uniform(0, typical * 1.2))
            durations.append(time.monotonic() - started)
        except subprocess.TimeoutExpired:
            proc.send_signal(signal.SIGKILL)
        _, err = proc.communicate(timeout=60)
        now = load_state(folder)
        if proc.returncode == 0:
            assert now == after, args
        else:
            assert proc.returncode == -signal.SIGKILL, (args, err)
            kills += 1
            if args[:2] in (["requests", "approve"], ["requests", "deny"]):
                # Two files: the inventory is saved first, then the request marked.
                assert now in (state, after, (after[0], after[1], state[2])), args
            else:
                assert now in (state, after), args
            assert_corvane_reads(corvane, env, now)
        state = now
    assert kills > 10, "the kills should land in the middle of commands"
    # Leftover temporary files of killed saves stand in no later save's way.
    r = corvane.run("brimlet", "remove", sorted(state[1])[0], env=env)
    assert r.returncode == 0, r.stderr
    for leftover in temporaries(folder):
        assert re.fullmatch(r"\.(mesh|requests)\.yaml\.tmp-\d+-\d+-\d+", leftover), leftover


def test_sigkill_of_the_server_under_registration_load_loses_no_acknowledged_request(
        corvane, tmp_path):
    folder = str(tmp_path / "net")
    os.mkdir(folder)
    mesh = os.path.join(folder, "mesh.yaml")
    with open(mesh, "w") as f:
        f.write(inventory(os.path.join(folder, "hub.key"), brimlet=range(1, 101)))
    rng = random.Random(99)
    acknowledged = {}
    for round_ in range(6):
        with open(tmp_path / "serve.log", "a") as log:
            # Every registration comes from loopback: room for all of them.
            proc, url = start_serve([], mesh, corvane.env, log,
                                    flags=["--pending-per-network", "1000"])
        stop = threading.Event()
        lock = threading.Lock()
        refused = []  # answers other than 201, which the test fails on below

        def load(worker):
            i = 0
            while not stop.is_set():
                i += 1
                name = "k%d-%d-%d" % (round_, worker, i)
                try:
                    r = register(url, name)
                except requests.ConnectionError:
                    return
                with lock:
                    if r.status_code != 201:
                        refused.append((r.status_code, r.text))
                        return
                    acknowledged[r.json()["id"]] = name

        workers = [threading.Thread(target=load, args=(w,)) for w in range(4)]
        for w in workers:
            w.start()
        time.sleep(rng.uniform(0.2, 0.8))
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=60)
        stop.set()
        for w in workers:
            w.join(timeout=60)
        assert not any(w.is_alive() for w in workers)
        assert refused == []
        stored = {q["id"]: q["name"] for q in
                  yaml.safe_load(open(os.path.join(folder, "requests.yaml")))["requests"]}
        for rid, name in acknowledged.items():
            assert stored.get(rid) == name, rid
        listed = corvane.run("requests", "list", "--all", "--mesh", mesh)
        assert listed.returncode == 0, listed.stderr
        assert len(listed.stdout.splitlines()) == len(stored) + 1
        # The next round's registrations find room under the cap on pending requests.
        denied = corvane.run("requests", "deny", "--all-pending", "--mesh", mesh)
        assert denied.returncode == 0, denied.stderr
    assert len(acknowledged) > 6


NOBODY = 65534


@pytest.mark.skipif(not ROOT or shutil.which("setpriv") is None,
                    reason="needs root and setpriv to serve as an unprivileged user")
def test_serve_answers_while_its_files_turn_unreadable_and_back(corvane, tmp_path):
    folder = tempfile.mkdtemp(prefix="corvane-faults-", dir="/tmp")
    try:
        os.chmod(folder, 0o755)
        mesh = os.path.join(folder, "mesh.yaml")
        with open(mesh, "w") as f:
            f.write(inventory(os.path.join(folder, "hub.key"), brimlet=[7]))
        os.chown(folder, NOBODY, NOBODY)
        os.chown(mesh, NOBODY, NOBODY)
        as_nobody = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
        with open(tmp_path / "serve.log", "w") as log:
            proc, url = start_serve(as_nobody, mesh, corvane.env, log)
        run_health, health_codes = threading.Event(), []

        def health():
            while not run_health.is_set():
                health_codes.append(requests.get(url + "/api/v1/health", timeout=30).status_code)

        checker = threading.Thread(target=health)
        checker.start()
        try:
            first = register(url, "first")
            assert first.status_code == 201, first.text
            status_url = url + "/api/v1/register/%s/status" % first.json()["token"]
            files = {name: os.path.join(folder, name) for name in ("mesh.yaml", "requests.yaml")}
            # What is made unreadable, and the answers of register and status meanwhile. Status
            # needs no inventory for a pending request.
            cases = [("mesh.yaml", 500, 200), ("requests.yaml", 500, 500), (".", 500, 500)]
            for rounds in range(2):
                for target, register_code, status_code in cases:
                    path = os.path.join(folder, target)
                    before = {n: open(p, "rb").read() for n, p in files.items()}
                    mode = os.stat(path).st_mode & 0o777
                    os.chmod(path, 0)
                    try:
                        r = register(url, "blocked-%s-%d" % (target, rounds))
                        assert (r.status_code, r.text) == (register_code, INTERNAL), target
                        s = requests.get(status_url, timeout=30)
                        assert s.status_code == status_code, (target, s.text)
                        if status_code == 500:
                            assert s.text == INTERNAL
                        else:
                            assert s.text == '{"status":"pending"}\n'
                    finally:
                        os.chmod(path, mode)
                    assert {n: open(p, "rb").read() for n, p in files.items()} == before
                    r = register(url, "after-%s-%d" % (target, rounds))
                    assert r.status_code == 201, (target, r.text)
                    assert requests.get(status_url, timeout=30).text == '{"status":"pending"}\n'
            assert proc.poll() is None
        finally:
            run_health.set()
            checker.join(timeout=60)
            proc.kill()
            proc.wait()
        assert health_codes and set(health_codes) == {200}
        stored = yaml.safe_load(open(os.path.join(folder, "requests.yaml")))["requests"]
        assert [q["name"] for q in stored] == ["first"] + [
            "after-%s-%d" % (t, n) for n in range(2) for t, _, _ in cases]
        assert temporaries(folder) == []
        assert "Permission denied" in (tmp_path / "serve.log").read_text()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# Stand-ins for the WireGuard tools, steered by FAKE_MODE: "hang" never ends, "flood" writes
# without end. `ip link show` says wg0 exists only when flooding, so that apply reaches the
# captured `wg showconf` there and the hanging `wg-quick up` otherwise; `ip -j` (the host's
# addresses and routes) answers that there are none.
FAKE_WG = r'''#!/bin/sh
case "$1" in syncconf) exit 0;; esac
echo $$ >> "$FAKE_PIDS"
case "$FAKE_MODE" in hang) exec sleep 1000;; flood) exec yes;; esac
'''
FAKE_WG_QUICK = r'''#!/bin/sh
case "$1" in strip) exit 0;; esac
echo $$ >> "$FAKE_PIDS"
exec sleep 1000
'''
FAKE_IP = r'''#!/bin/sh
if [ "$1 $2" = "link show" ]; then [ "$FAKE_MODE" = flood ]; exit; fi
if [ "$1" = "-j" ]; then echo "[]"; fi
exit 0
'''
ISOLATE = r'''
set -e
mount --bind "$WG_DIR" /etc/wireguard
mount -t tmpfs tmpfs /run
exec "$@"
'''
SANITIZED = b"libasan" in open(BIN, "rb").read()


class Tools:
    """A scratch inventory and fake WireGuard tools first on PATH; as root, commands run in
    fresh network and mount namespaces with a scratch directory over /etc/wireguard."""

    def __init__(self, corvane, tmp_path, mode):
        self.folder = str(tmp_path / "net")
        self.wg_dir = str(tmp_path / "etc-wireguard")
        bin_dir = str(tmp_path / "fake-bin")
        for d in (self.folder, self.wg_dir, bin_dir):
            os.mkdir(d)
        for name, text in (("wg", FAKE_WG), ("wg-quick", FAKE_WG_QUICK), ("ip", FAKE_IP)):
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(bin_dir, name), 0o755)
        self.mesh = os.path.join(self.folder, "mesh.yaml")
        key = os.path.join(self.folder, "hub.key")
        with open(key, "w") as f:
            f.write(HUB_PRIV + "\n")
        with open(self.mesh, "w") as f:
            f.write(inventory(key, venues=["v1"], brimlet=[7]))
        self.pids = str(tmp_path / "pids")
        self.env = dict(corvane.env, PATH=bin_dir + ":" + corvane.env["PATH"], FAKE_MODE=mode,
                        FAKE_PIDS=self.pids, CORVANE_MESH=self.mesh, WG_DIR=self.wg_dir,
                        ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":hard_rss_limit_mb=2048")
        self.home = corvane.home
        self.out = str(tmp_path / "out")

    def start(self, args):
        prefix = ["unshare", "--net", "--mount", "sh", "-c", ISOLATE, "isolate"] if ROOT else []

        def limit():
            if not SANITIZED:  # a regression must not take the machine's memory with it
                resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))

        with open(self.out, "w") as out:
            return subprocess.Popen([*prefix, BIN, *args], env=self.env, stdout=out,
                                    stderr=subprocess.STDOUT, cwd=self.home,
                                    start_new_session=True, preexec_fn=limit)

    def started_tools(self):
        if not os.path.exists(self.pids):
            return []
        return [int(p) for p in open(self.pids).read().split()]

    def files(self):
        found = {}
        for top in (self.folder, self.wg_dir, str(self.home)):
            for d, subdirs, names in os.walk(top):
                found.update({os.path.join(d, s): "dir" for s in subdirs})
                found.update({os.path.join(d, n): open(os.path.join(d, n), "rb").read()
                              for n in names if n != ".corvane.lock"})
        return found

    def changed(self, before, args):
        """Asserts that nothing but a whole wg0.conf from `hub apply` was added."""
        after = self.files()
        if args == ["hub", "apply"]:
            # The configuration is written whole before any tool runs.
            conf = after.pop(os.path.join(self.wg_dir, "wg0.conf"))
            assert b"PrivateKey = %s\n" % HUB_PRIV.encode() in conf
        assert after == before


def gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def wait_for(predicate, what):
    for _ in range(3000):  # bounded: 60 s
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


TOOL_CASES = [
    (["keygen"], False, "Error: generating private key: output exceeds 4096 bytes"),
    (["venue", "add", "v9", "--location", "L", "--guard", "omada"], False,
     "Error: generating keypair: generating private key: output exceeds 4096 bytes"),
    (["quennet", "add", "60"], False,
     "Error: generating keypair: generating private key: output exceeds 4096 bytes"),
    (["status"], False, "Error: wg show: output exceeds 67108864 bytes"),
    (["hub", "status"], False, "Error: wg show: output exceeds 67108864 bytes"),
    (["hub", "init", "--mesh", "fresh/mesh.yaml"], True,
     "Error: generating keypair: generating private key: output exceeds 4096 bytes"),
    (["hub", "apply"], True, "Error: wg showconf: output exceeds 67108864 bytes"),
]


@pytest.mark.parametrize("args,isolated,message", TOOL_CASES,
                         ids=[" ".join(c[0][:2]) for c in TOOL_CASES])
def test_a_flooding_tool_is_cut_off_with_a_clear_error(corvane, tmp_path, args, isolated,
                                                       message):
    if isolated and not ROOT:
        pytest.skip("needs root for private namespaces")
    tools = Tools(corvane, tmp_path, "flood")
    before = tools.files()
    proc = tools.start(args)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    output = open(tools.out).read()
    assert proc.returncode == 1, output[:2000]
    assert output.split("\n")[0] == message
    assert usage.ru_maxrss < 512 << 10, "peak memory %d KiB" % usage.ru_maxrss
    tools.changed(before, args)
    assert tools.started_tools() and all(gone(p) for p in tools.started_tools())


@pytest.mark.parametrize("how", ["SIGTERM to corvane", "SIGINT to its process group"])
@pytest.mark.parametrize("args,isolated,_", TOOL_CASES,
                         ids=[" ".join(c[0][:2]) for c in TOOL_CASES])
def test_a_hanging_tool_ends_with_corvane_and_leaves_the_files_alone(corvane, tmp_path, how, args,
                                                                     isolated, _):
    if isolated and not ROOT:
        pytest.skip("needs root for private namespaces")
    tools = Tools(corvane, tmp_path, "hang")
    before = tools.files()
    proc = tools.start(args)
    wait_for(tools.started_tools, "the tool to start")
    if how.startswith("SIGTERM"):
        proc.send_signal(signal.SIGTERM)
        expected = -signal.SIGTERM
    else:
        os.killpg(proc.pid, signal.SIGINT)
        expected = -signal.SIGINT
    assert proc.wait(timeout=60) == expected, open(tools.out).read()
    wait_for(lambda: all(gone(p) for p in tools.started_tools()), "the tool to end")
    tools.changed(before, args)
