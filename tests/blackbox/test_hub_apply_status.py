"""`apply`, `hub apply`, `status` and `hub status` where they fail, run as root in a fresh network
namespace with empty tmpfs over /etc/wireguard and /run, so that nothing of the machine is
touched. The working paths are in tests/e2e."""
import os
import subprocess

import pytest

from conftest import BIN, member_key

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces")

# Runs the command in new network and mount namespaces; ETC_WG_OPTS are the mount options of
# the tmpfs over /etc/wireguard. After the command, reports whether wg0 exists there.
ISOLATE = r"""
mount -t tmpfs -o "$ETC_WG_OPTS" tmpfs /etc/wireguard
mount -t tmpfs tmpfs /run
"$@"
rc=$?
ip link show wg0 >/dev/null 2>&1 && echo "wg0 exists" >&2
exit $rc
"""


def isolated(corvane, *args, etc_opts="mode=0700"):
    env = dict(corvane.env, ETC_WG_OPTS=etc_opts)
    return subprocess.run(
        ["unshare", "--net", "--mount", "sh", "-c", ISOLATE, "isolate", BIN, *args],
        capture_output=True, text=True, env=env, cwd=corvane.home, timeout=60)


@pytest.fixture
def hub_key(corvane, tmp_path):
    key = tmp_path / "hub.key"
    key.write_text("oBnVPPlhVoFjRrYbxyL9HzBUlo4y7S7rtKVkLOmMK24=\n")
    path = tmp_path / "mesh.yaml"
    path.write_text(
        "hub:\n"
        "    address: 10.10.0.1/24\n"
        "    listen_port: 51820\n"
        f"    private_key_file: {key}\n"
        "    public_key: 8Er7Kq0pZJmTFZ5Ylm9NE0cN6nB8d7KcU6ZgBkR3sWk=\n"
        "venues: []\n"
        "quennet: []\n"
        "brimlet: []\n")
    corvane.env["CORVANE_MESH"] = str(path)
    return key


@pytest.mark.parametrize("command", [["apply"], ["hub", "apply"]])
def test_apply_without_key_file_fails_before_touching_wg0(corvane, hub_key, command):
    hub_key.unlink()
    # The registration API's apply request stays for an apply that fails.
    request = hub_key.parent / ".corvane.apply"
    request.write_text("apply requested at then\n")
    r = isolated(corvane, *command)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith(f"Error: reading hub private key: open {hub_key}: ")
    assert "wg0 exists" not in r.stderr
    assert request.read_text() == "apply requested at then\n"


@pytest.mark.parametrize("command", [["apply"], ["hub", "apply"]])
def test_apply_into_read_only_etc_wireguard_runs_no_tool(corvane, hub_key, command):
    r = isolated(corvane, *command, etc_opts="ro")
    assert r.returncode == 1
    assert r.stdout == ""
    first = r.stderr.splitlines()[0]
    assert first.startswith("Error: writing config: ")
    assert first.endswith(": Read-only file system")
    # No tool ran: wg-quick would have printed its steps and made wg0.
    assert "[#]" not in r.stderr
    assert "wg0 exists" not in r.stderr


@pytest.mark.parametrize("command", [["apply"], ["hub", "apply"]])
def test_apply_refuses_an_inventory_whose_routes_clash_and_runs_no_tool(corvane, hub_key, tmp_path,
                                                                       command):
    """Edited by hand: two LANs alike, a default route, a LAN in the tunnel network, a key held
    twice. Nothing is written (/etc/wireguard is read-only, so a write would fail differently)
    and no tool runs."""
    mesh = tmp_path / "mesh.yaml"
    member = ("    - name: {0}\n      location: {0}\n      address: 10.10.{1}.1/32\n"
              "      lan: {2}\n      public_key: {3}\n      guard_type: omada\n")
    mesh.write_text(mesh.read_text().replace("venues: []\n", "venues:\n" + "".join(
        member.format(*v[:3], member_key("venue", v[3])) for v in (
            ("a", 1, "10.0.1.0/24", "a"), ("b", 2, "10.0.1.0/24", "b"), ("c", 3, "0.0.0.0/0", "c"),
            ("d", 4, "10.10.9.0/24", "d"), ("e", 5, "10.0.5.0/24", "a")))))
    fake = tmp_path / "fakebin"
    fake.mkdir()
    ran = tmp_path / "ran"
    for tool in ("wg", "wg-quick", "ip"):
        (fake / tool).write_text(f"#!/bin/sh\necho {tool} \"$*\" >>{ran}\nexit 1\n")
        (fake / tool).chmod(0o755)
    corvane.env["PATH"] = f"{fake}:{corvane.env['PATH']}"
    r = isolated(corvane, *command, etc_opts="ro")
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith(
        "Error: the inventory has problems:\n"
        '  venue "b": LAN 10.0.1.0/24 overlaps the LAN of venue "a" (10.0.1.0/24)\n'
        '  venue "c": LAN 0.0.0.0/0 is the whole internet, never a member\'s LAN\n'
        '  venue "d": LAN 10.10.9.0/24 overlaps the tunnel network 10.10.0.0/16\n'
        '  venue "e": that public key is already used by venue "a"\n'
        f"Usage:\n  corvane {' '.join(command)} [flags]\n")
    # Only the isolating script's own look for wg0 afterwards.
    assert ran.read_text() == "ip link show wg0\n"


@pytest.mark.parametrize("command", [["status"], ["hub", "status"]])
def test_status_without_wg0_reports_the_tool_failure(corvane, hub_key, command):
    r = isolated(corvane, *command)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith(
        "Error: wg show: exit status 1: Unable to access interface: Protocol not supported\n"
        f"Usage:\n  corvane {' '.join(command)} [flags]\n")
