"""mesh.yaml through the commands: damaged, huge, missing or unreadable files give a clear error
and are never rewritten, and concurrent changes under the inventory lock lose nothing."""
import os
import resource
import shutil
import signal
import subprocess

import pytest
import yaml

from conftest import BIN

KEY = "6uesv/Q5NNGsT5GQWHTYpac54W1R6bDKXd9bEx3FyFA="
INVENTORY = ("hub:\n    address: 10.10.0.1/24\n    listen_port: 51820\n"
             "    endpoint: 203.0.113.10\n    private_key_file: /nonexistent/hub.key\n"
             "    public_key: %s\nvenues: []\nquennet: []\nbrimlet: []\n" % KEY)


def write(path, content, mode="w"):
    with open(path, mode) as f:
        f.write(content)


def sparse(path, prefix, size):
    """A file of `size` bytes: `prefix`, then a hole that reads as zero bytes."""
    with open(path, "wb") as f:
        f.write(prefix)
        f.truncate(size)


@pytest.fixture(scope="module")
def damaged(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("damaged"))
    cases = {
        "truncated": INVENTORY[:len(INVENTORY) // 2 - 7] + "\n  - x: [",
        "malformed": "hub:\n    address: 10.10.0.1/24\n  listen_port: 1\n",
        "repeated key": INVENTORY + "venues: []\n",
        "wrong type": INVENTORY.replace("listen_port: 51820", "listen_port: fifty"),
        "mapping for a name": INVENTORY.replace("venues: []", "venues:\n    - name: {a: b}"),
        "deep nesting": "extra: " + "[" * 200000 + "\n",
        "binary": bytes(range(256)) * 64,
    }
    paths = {}
    for name, content in cases.items():
        path = os.path.join(folder, name.replace(" ", "-") + ".yaml")
        write(path, content, "wb" if isinstance(content, bytes) else "w")
        paths[name] = path
    paths["100 MB of zero bytes"] = os.path.join(folder, "zeros.yaml")
    sparse(paths["100 MB of zero bytes"], b"", 100 << 20)
    record = b"    - name: v\n      location: somewhere\n      address: 10.10.1.1/32\n"
    paths["100 MB of records"] = os.path.join(folder, "records.yaml")
    sparse(paths["100 MB of records"], b"venues:\n" + record * ((33 << 20) // len(record)),
           100 << 20)
    return folder, paths


def identity(path):
    """What a rewrite would change: the inode (saves rename a new file in), size and mtime."""
    st = os.stat(path)
    return st.st_ino, st.st_size, st.st_mtime_ns


@pytest.mark.parametrize("command", [["venue", "list"],
                                     ["venue", "add", "v1", "--location", "L", "--guard", "omada"]])
def test_damaged_files_give_a_positioned_parse_error_and_stay_untouched(corvane, damaged,
                                                                       command):
    folder, paths = damaged
    for name, path in paths.items():
        before = identity(path)
        r = corvane.run("--mesh", path, *command)
        assert r.returncode == 1, name
        assert r.stdout == "", name
        assert r.stderr.startswith("Error: parsing mesh file: line "), (name, r.stderr[:300])
        assert identity(path) == before, name
    assert [f for f in os.listdir(folder) if "tmp" in f] == []


def test_missing_directory_and_unreadable_files_name_the_reason(corvane, tmp_path):
    missing = str(tmp_path / "none" / "mesh.yaml")
    r = corvane.run("--mesh", missing, "venue", "list")
    assert r.stderr.startswith(
        "Error: reading mesh file: open %s: No such file or directory (run 'corvane hub init' to "
        "create it, or give the inventory's path with --mesh or CORVANE_MESH)\n" % missing)
    directory = tmp_path / "mesh.yaml"
    directory.mkdir()
    r = corvane.run("--mesh", str(directory), "venue", "list")
    assert r.stderr.startswith("Error: reading mesh file: read %s: Is a directory\n" % directory)
    if os.geteuid() == 0 and shutil.which("setpriv"):
        folder = tmp_path / "private"
        folder.mkdir()
        os.chmod(tmp_path, 0o755)
        secret = folder / "mesh.yaml"
        write(str(secret), INVENTORY)
        os.chmod(secret, 0o600)
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", BIN,
                            "--mesh", str(secret), "venue", "list"], capture_output=True,
                           text=True, env=corvane.env, cwd="/")
        assert r.stderr.startswith("Error: reading mesh file: open %s: Permission denied\n"
                                   % secret), r.stderr


def test_concurrent_venue_adds_lose_nothing(corvane, tmp_path):
    mesh = str(tmp_path / "mesh.yaml")
    write(mesh, INVENTORY)
    count = 24
    procs = [subprocess.Popen([BIN, "--mesh", mesh, "venue", "add", "venue-%d" % i,
                               "--location", "Site %d" % i, "--guard", "omada"],
                              env=corvane.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True) for i in range(count)]
    for p in procs:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
    venues = yaml.safe_load(open(mesh))["venues"]
    assert sorted(v["name"] for v in venues) == sorted("venue-%d" % i for i in range(count))
    assert len({v["address"] for v in venues}) == count
    assert {v["address"] for v in venues} == {"10.10.%d.1/32" % s for s in range(1, count + 1)}


def test_a_save_that_fails_half_way_leaves_the_old_inventory_whole(corvane, tmp_path):
    folder = tmp_path / "inventory"
    folder.mkdir()
    mesh = str(folder / "mesh.yaml")
    write(mesh, INVENTORY)
    before = identity(mesh)
    limit = len(INVENTORY) + 20  # the new inventory, one venue longer, cannot be written whole

    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    r = subprocess.run([BIN, "--mesh", mesh, "venue", "add", "v1", "--location", "L", "--guard",
                        "omada"], env=corvane.env, capture_output=True, text=True,
                       preexec_fn=small_files)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith("Error: writing mesh file: write %s: File too large\n" % mesh)
    assert identity(mesh) == before
    assert open(mesh).read() == INVENTORY
    assert sorted(os.listdir(folder)) == [".corvane.lock", "mesh.yaml"]


def test_a_literal_block_in_a_list_item_keeps_its_bytes_through_a_save(corvane, tmp_path):
    """Text with a line break (from a hand-edited file) sits four columns right of its item's
    hyphen, as Go's yaml.v3 writes it; a command that saves the inventory keeps those bytes."""
    path = tmp_path / "mesh.yaml"
    venue = ("venues:\n    - name: harbour\n      location: |-\n        Harbour\n        North\n"
             "      address: 10.10.1.1/32\n      lan: 10.0.1.0/24\n      public_key: %s\n"
             "      guard_type: omada\n" % KEY)
    write(path, INVENTORY.replace("venues: []\n", venue))
    r = corvane.run("--mesh", str(path), "brimlet", "add", "7")
    assert r.returncode == 0, r.stderr
    text = path.read_text()
    assert venue in text
    assert text == INVENTORY.replace("venues: []\n", venue).replace(
        "brimlet: []\n", "brimlet:\n" + text.split("brimlet:\n")[1])
    assert yaml.safe_load(text)["venues"][0]["location"] == "Harbour\nNorth"
