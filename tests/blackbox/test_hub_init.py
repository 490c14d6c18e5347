"""hub init: the new inventory, where the hub's private key goes, the output, and every refusal.

Each run as root happens in a private mount namespace with a scratch directory bound over
/etc/wireguard, so the machine's own /etc/wireguard is never written; runs as the unprivileged
user "nobody" see that scratch directory as root-owned and unwritable, as the real one is.
"""
import json
import os
import re
import shutil
import stat
import subprocess
import tempfile

import pytest

from conftest import BIN

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("unshare") is None,
                                reason="needs root and unshare for a private /etc/wireguard")

ISOLATE = r'''
set -e
mount --bind "$WG_DIR" /etc/wireguard
if [ "$WG_RO" = 1 ]; then mount -o remount,ro,bind /etc/wireguard; fi
umask 022
if [ -n "$CORVANE_PATH" ]; then export PATH="$CORVANE_PATH"; fi
exec "$@"
'''

NOBODY = 65534


class Scratch:
    """A world-traversable scratch tree: home/ for the operator and wg/ for /etc/wireguard."""

    def __init__(self, tmp_path):
        self.root = tempfile.mkdtemp(prefix="corvane-init-", dir="/tmp")
        os.chmod(self.root, 0o755)
        self.home = os.path.join(self.root, "home")
        self.wg = os.path.join(self.root, "wg")
        os.mkdir(self.home)
        os.mkdir(self.wg, 0o700)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def run(self, *args, wg_readonly=False, user=None, env=None, cwd=None):
        full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
                    "LANG": "C.UTF-8", "WG_DIR": self.wg, "WG_RO": "1" if wg_readonly else "0"}
        full_env.update(env or {})
        command = [BIN, *args]
        if user is not None:
            command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups",
                       *command]
        return subprocess.run(["unshare", "-m", "sh", "-c", ISOLATE, "isolate", *command],
                              capture_output=True, text=True, env=full_env, cwd=cwd or self.home,
                              timeout=60)


@pytest.fixture
def scratch(tmp_path):
    s = Scratch(tmp_path)
    yield s
    s.cleanup()


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def read(path):
    with open(path) as f:
        return f.read()


def public_of(private_key):
    return subprocess.run(["wg", "pubkey"], input=private_key, capture_output=True, text=True,
                          check=True).stdout.strip()


def expected_output(mesh, key_file, public_key, hostname=None):
    out = ("Hub initialized:\n  Mesh file: %s\n  Private key: %s\n  Public key: %s\n"
           % (mesh, key_file, public_key))
    if hostname:
        out += "  Hostname: %s\n" % hostname
    out += ("\nSet the hub's public IP with:\n"
            "  Edit mesh.yaml and set hub.endpoint to the server's public IP\n")
    if not hostname:
        out += "  Or set hub.endpoint_hostname for DNS-based endpoint\n"
    return out


def expected_mesh(key_file, public_key, hostname=None):
    return ("hub:\n    address: 10.10.0.1/24\n    listen_port: 51820\n"
            + ("    endpoint_hostname: %s\n" % hostname if hostname else "")
            + "    private_key_file: %s\n    public_key: %s\nvenues: []\nquennet: []\nbrimlet: []\n"
            % (key_file, public_key))


def public_key_in(stdout):
    m = re.search(r"^  Public key: (\S{44})$", stdout, re.M)
    assert m, stdout
    return m.group(1)


@pytest.mark.parametrize("hostname", [None, "hub.example.com"])
def test_with_write_access_the_key_goes_to_etc_wireguard(scratch, hostname):
    mesh = os.path.join(scratch.home, ".corvane", "mesh.yaml")
    args = ["hub", "init"] + (["--hostname", hostname] if hostname else [])
    r = scratch.run(*args)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    public_key = public_key_in(r.stdout)
    assert r.stdout == expected_output(mesh, "/etc/wireguard/hub.key", public_key, hostname)
    key_file = os.path.join(scratch.wg, "hub.key")
    private_key = read(key_file)
    assert re.fullmatch(r"\S{44}\n", private_key)
    assert public_of(private_key) == public_key
    assert mode(key_file) == 0o600
    assert read(mesh) == expected_mesh("/etc/wireguard/hub.key", public_key, hostname)
    assert mode(mesh) == 0o644
    # A new inventory directory is its owner's alone, wherever the key went.
    assert mode(os.path.dirname(mesh)) == 0o700


def test_unwritable_etc_wireguard_puts_the_key_beside_the_inventory(scratch):
    mesh = os.path.join(scratch.root, "fresh", "net", "site.yaml")
    r = scratch.run("--mesh", mesh, "hub", "init", wg_readonly=True)
    assert r.returncode == 0, r.stderr
    key_file = os.path.join(scratch.root, "fresh", "net", "hub.key")
    public_key = public_key_in(r.stdout)
    assert r.stdout == expected_output(mesh, key_file, public_key)
    assert public_of(read(key_file)) == public_key
    assert mode(key_file) == 0o600
    assert mode(os.path.dirname(key_file)) == 0o700
    assert read(mesh) == expected_mesh(key_file, public_key)
    assert os.listdir(scratch.wg) == []


def test_bare_file_name_keeps_the_key_in_the_working_directory(scratch):
    r = scratch.run("hub", "init", "--mesh", "mesh.yaml", wg_readonly=True)
    assert r.returncode == 0, r.stderr
    assert "  Mesh file: mesh.yaml\n  Private key: hub.key\n" in r.stdout
    assert sorted(os.listdir(scratch.home)) == [".corvane.lock", "hub.key", "mesh.yaml"]
    assert "    private_key_file: hub.key\n" in read(os.path.join(scratch.home, "mesh.yaml"))


def test_unprivileged_user_gets_the_default_home_layout(scratch):
    os.chown(scratch.home, NOBODY, NOBODY)
    r = scratch.run("hub", "init", user=NOBODY)
    assert r.returncode == 0, r.stderr
    corvane_dir = os.path.join(scratch.home, ".corvane")
    key_file = os.path.join(corvane_dir, "hub.key")
    assert "  Private key: %s\n" % key_file in r.stdout
    assert mode(corvane_dir) == 0o700
    assert mode(key_file) == 0o600
    assert os.stat(key_file).st_uid == NOBODY
    assert os.stat(os.path.join(corvane_dir, "mesh.yaml")).st_uid == NOBODY
    assert os.listdir(scratch.wg) == []


def assert_refused(r, message):
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith("Error: %s\nUsage:\n  corvane hub init [flags]\n" % message)


@pytest.mark.parametrize("kind", ["file", "directory"])
def test_an_existing_inventory_is_refused_and_nothing_is_written(scratch, kind):
    mesh = os.path.join(scratch.home, "mesh.yaml")
    if kind == "file":
        with open(mesh, "w") as f:
            f.write("old: content\n")
    else:
        os.mkdir(mesh)
    r = scratch.run("hub", "init", "--mesh", mesh)
    assert_refused(r, "mesh file already exists: " + mesh)
    assert os.listdir(scratch.wg) == []
    assert sorted(os.listdir(scratch.home)) == ["mesh.yaml"]
    if kind == "file":
        assert read(mesh) == "old: content\n"


def test_a_blank_inventory_is_filled_as_the_other_commands_advise(scratch):
    mesh = os.path.join(scratch.home, "mesh.yaml")
    with open(mesh, "w") as f:
        f.write("\n")
    r = scratch.run("venue", "list", "--mesh", mesh)
    assert r.stderr.startswith(f"Error: {mesh} has no hub: run corvane hub init\n"), r.stderr
    r = scratch.run("hub", "init", "--mesh", mesh)
    assert r.returncode == 0, r.stderr
    assert read(mesh) == expected_mesh("/etc/wireguard/hub.key", public_key_in(r.stdout))
    assert scratch.run("venue", "list", "--mesh", mesh).returncode == 0


@pytest.mark.parametrize("readonly,key_name", [(False, "/etc/wireguard/hub.key"), (True, None)])
def test_an_existing_key_file_is_never_replaced(scratch, readonly, key_name):
    mesh = os.path.join(scratch.home, "net", "mesh.yaml")
    os.mkdir(os.path.dirname(mesh))
    key_file = os.path.join(scratch.wg if not readonly else os.path.dirname(mesh), "hub.key")
    with open(key_file, "w") as f:
        f.write("the key a running wg0 uses\n")
    r = scratch.run("hub", "init", "--mesh", mesh, wg_readonly=readonly)
    assert_refused(r, "private key file already exists: " + (key_name or key_file))
    assert read(key_file) == "the key a running wg0 uses\n"
    assert not os.path.exists(mesh)


@pytest.mark.parametrize("name", ["hub example", "hub.example.com:51820",
                                  "hub.example.com\nPostUp = x"])
def test_a_hostname_members_could_not_use_is_refused_and_nothing_is_written(scratch, name):
    # It would reach every member's configuration as it is.
    r = scratch.run("hub", "init", "--hostname", name)
    assert_refused(r, 'invalid hostname %s: must be a DNS name, without a port'
                   % json.dumps(name))
    assert os.listdir(scratch.wg) == []
    assert os.listdir(scratch.home) == []


def test_key_generation_failure_writes_nothing(scratch):
    empty = os.path.join(scratch.root, "no-tools")
    os.mkdir(empty)
    r = scratch.run("hub", "init", env={"CORVANE_PATH": empty})
    assert_refused(r, 'generating keypair: generating private key: exec: "wg": '
                      "executable file not found in $PATH")
    assert os.listdir(scratch.wg) == []
    assert os.listdir(scratch.home) == []


@pytest.mark.parametrize("readonly", [False, True])
def test_an_inventory_directory_that_cannot_be_made_stops_the_init_before_the_key(scratch,
                                                                                  readonly):
    blocker = os.path.join(scratch.home, "blocker")
    with open(blocker, "w") as f:
        f.write("")
    mesh = os.path.join(blocker, "mesh.yaml")
    r = scratch.run("hub", "init", "--mesh", mesh, wg_readonly=readonly)
    assert_refused(r, ("creating key directory: mkdir %s: Not a directory" if readonly else
                       "saving mesh: creating directory: mkdir %s: Not a directory") % blocker)
    assert os.listdir(scratch.wg) == []
    assert sorted(os.listdir(scratch.home)) == ["blocker"]
    # Nothing is left to refuse the next init.
    r = scratch.run("hub", "init")
    assert r.returncode == 0, r.stderr
    assert "  Private key: /etc/wireguard/hub.key\n" in r.stdout


@pytest.mark.parametrize("readonly", [False, True])
def test_a_failed_init_takes_away_the_directories_it_made(scratch, readonly):
    # A directory name too long to make, below two that could be made.
    made = os.path.join(scratch.home, "new", "inner")
    too_long = os.path.join(made, "z" * 300)
    r = scratch.run("hub", "init", "--mesh", os.path.join(too_long, "mesh.yaml"),
                    wg_readonly=readonly)
    assert_refused(r, ("creating key directory: mkdir %s: File name too long" if readonly else
                       "saving mesh: creating directory: mkdir %s: File name too long") % too_long)
    assert os.listdir(scratch.home) == []
    assert os.listdir(scratch.wg) == []
    if readonly:
        return
    # A key file that is never replaced, found once the inventory's directory is made.
    key_file = os.path.join(scratch.wg, "hub.key")
    with open(key_file, "w") as f:
        f.write("the key a running wg0 uses\n")
    r = scratch.run("hub", "init", "--mesh", os.path.join(made, "mesh.yaml"))
    assert_refused(r, "private key file already exists: /etc/wireguard/hub.key")
    assert os.listdir(scratch.home) == []
    assert read(key_file) == "the key a running wg0 uses\n"


def test_concurrent_inits_of_one_inventory_leave_one_consistent_result(scratch):
    mesh = os.path.join(scratch.home, "mesh.yaml")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": scratch.home,
           "WG_DIR": scratch.wg, "WG_RO": "0"}
    procs = [subprocess.Popen(["unshare", "-m", "sh", "-c", ISOLATE, "isolate", BIN, "hub",
                               "init", "--mesh", mesh], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for _ in range(8)]
    results = [(p.wait(timeout=60), p.stdout.read(), p.stderr.read()) for p in procs]
    winners = [out for code, out, _ in results if code == 0]
    assert len(winners) == 1, results
    for code, _, err in results:
        if code != 0:
            assert err.startswith("Error: private key file already exists: /etc/wireguard/hub.key"
                                  "\n") or err.startswith("Error: mesh file already exists: ")
    public_key = public_key_in(winners[0])
    assert public_of(read(os.path.join(scratch.wg, "hub.key"))) == public_key
    assert read(mesh) == expected_mesh("/etc/wireguard/hub.key", public_key)
