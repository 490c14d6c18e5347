"""`apply`, `hub apply`, `status` and `hub status` where they fail, run as root in a fresh network
namespace with empty tmpfs over /etc/wireguard and /run, so that nothing of the machine is
touched. The working paths are in tests/e2e."""
import os
import shutil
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


def isolated(corvane, *args, etc_opts="mode=0700", prefix=()):
    env = dict(corvane.env, ETC_WG_OPTS=etc_opts)
    return subprocess.run(
        ["unshare", "--net", "--mount", "sh", "-c", ISOLATE, "isolate", *prefix, BIN, *args],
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


# Holds the hub's UDP port in the namespace for the command it then becomes.
PORT_HOLDER = """import os, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 51820))
os.set_inheritable(s.fileno(), True)
os.execvp(sys.argv[1], sys.argv[1:])
"""


@pytest.mark.skipif(not shutil.which("wireguard-go") or not os.path.exists("/dev/net/tun"),
                    reason="needs wireguard-go")
def test_apply_on_a_taken_port_ends_with_wg_quicks_reason_shown_once_as_it_came(corvane, hub_key):
    """wireguard-go stands in for the kernel module and frames a notice of its own: the error
    names the step that failed, whose words were also shown as wg-quick wrote them."""
    r = isolated(corvane, "apply", prefix=("python3", "-c", PORT_HOLDER))
    assert r.returncode == 1
    reason = "Unable to modify interface: Address already in use"
    lines = r.stderr.splitlines()
    assert "[#] wireguard-go wg0" in lines, r.stderr
    assert f"Error: wg-quick up: exit status 1: {reason}" in lines, r.stderr
    assert lines.count(reason) == 1, r.stderr
    assert lines.index(reason) < lines.index(f"Error: wg-quick up: exit status 1: {reason}")
    assert "wg0 exists" not in r.stderr


@pytest.mark.parametrize("command", [["status"], ["hub", "status"]])
def test_status_without_wg0_reports_the_tool_failure(corvane, hub_key, command):
    r = isolated(corvane, *command)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith(
        "Error: wg show: exit status 1: Unable to access interface: Protocol not supported\n"
        f"Usage:\n  corvane {' '.join(command)} [flags]\n")


def pair_host(corvane, hub_key, tmp_path):
    """The hub of `hub_key` as the backup of a standby pair, its key the inventory's."""
    mesh = tmp_path / "mesh.yaml"
    public = subprocess.run(["wg", "pubkey"], input=hub_key.read_text(), capture_output=True,
                            text=True, check=True).stdout.strip()
    fixture_public = "8Er7Kq0pZJmTFZ5Ylm9NE0cN6nB8d7KcU6ZgBkR3sWk="
    mesh.write_text(mesh.read_text().replace(fixture_public, public))
    (tmp_path / ".corvane.standby").write_text("role: backup\nsince: 2027-01-02T10:00:00Z\n")
    assert isolated(corvane, "hub", "standby", "check").returncode == 0


def test_a_takeover_that_cannot_bring_wg0_up_keeps_the_host_out_until_it_is_released(
        corvane, hub_key, tmp_path):
    """keepalived gives the address to the host whose check passes: a host whose takeover failed
    must fail it, or it would keep the address with wg0 down; and it keeps failing it (a fault
    notified on top included) rather than taking the address back again and again."""
    pair_host(corvane, hub_key, tmp_path)
    took = isolated(corvane, "hub", "standby", "takeover", etc_opts="ro")
    assert took.returncode == 1
    assert took.stderr.startswith("Error: writing config: "), took.stderr
    reason = took.stderr.splitlines()[0].removeprefix("Error: ")
    status = corvane.run("status")
    assert status.stdout.startswith("Standby pair: this host is in fault (since "), status.stdout
    assert status.stdout.endswith(f"): {reason}\n")
    for step in ([], ["hub", "standby", "release", "--fault"]):
        if step:
            assert isolated(corvane, *step).returncode == 0
        check = isolated(corvane, "hub", "standby", "check")
        assert check.returncode == 1
        assert check.stderr.startswith(
            f"Error: the last takeover failed: {reason}; once that is mended, corvane hub "
            "standby release makes this host ready again\n"), check.stderr
    assert isolated(corvane, "hub", "standby", "release").returncode == 0
    check = isolated(corvane, "hub", "standby", "check")
    assert (check.returncode, check.stdout) == (0, "backup: ready to take over\n"), check.stderr


def test_a_standby_with_a_hub_key_of_its_own_is_not_ready_and_does_not_take_over(
        corvane, hub_key, tmp_path):
    pair_host(corvane, hub_key, tmp_path)
    pair_key = hub_key.read_text()
    own = subprocess.run(["wg", "genkey"], capture_output=True, text=True, check=True).stdout
    hub_key.write_text(own)
    own_public = subprocess.run(["wg", "pubkey"], input=own, capture_output=True, text=True,
                                check=True).stdout.strip()
    pair_public = subprocess.run(["wg", "pubkey"], input=pair_key, capture_output=True,
                                 text=True, check=True).stdout.strip()
    refusal = (f'Error: the hub key in "{hub_key}" is not the inventory\'s: its public key is '
               f"{own_public}, mesh.yaml holds {pair_public}\n")
    for command in (["check"], ["takeover"]):
        r = isolated(corvane, "hub", "standby", *command)
        assert r.returncode == 1
        assert r.stderr.startswith(refusal), r.stderr
        assert "wg0 exists" not in r.stderr
    # Refused before wg0: the check takes the host back once the pair's key is there.
    hub_key.write_text(pair_key)
    assert isolated(corvane, "hub", "standby", "check").returncode == 0
