"""`apply`, `hub apply`, `status` and `hub status` where they fail, run as root in a fresh network
namespace with empty tmpfs over /etc/wireguard and /run, so that nothing of the machine is
touched. The working paths are in tests/e2e."""
import os
import subprocess

import pytest

from conftest import BIN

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
    r = isolated(corvane, *command)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith(f"Error: reading hub private key: open {hub_key}: ")
    assert "wg0 exists" not in r.stderr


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


@pytest.mark.parametrize("command", [["status"], ["hub", "status"]])
def test_status_without_wg0_reports_the_tool_failure(corvane, hub_key, command):
    r = isolated(corvane, *command)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith(
        f"Error: wg show: exit status 1\nUsage:\n  corvane {' '.join(command)} [flags]\n")
