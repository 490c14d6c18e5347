"""The hub of the tunnel scenarios on the shared LAN: its namespace with an /etc/wireguard of its
own, corvane run as the operator runs it, member machines of their own, real pings through the
tunnels, and the commands of the apply unit."""
import os
import re
import secrets
import shutil
import tempfile
import time

from lan import Lan, sh

BIN = os.environ["CORVANE_BIN"]
HUB_IP = "192.0.2.1"
HUB_TUNNEL = "10.10.0.1"


class Network(Lan):
    """Namespaces on one bridge in 192.0.2.0/24; the hub's /etc/wireguard is its own."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.mesh = os.path.join(self.work, "mesh.yaml")
        self.made_etc_netns = not os.path.exists("/etc/netns")
        super().__init__()
        self.hub = self.add_node("hub", HUB_IP)
        self.hub_etc = f"/etc/netns/{self.hub}/wireguard"
        os.makedirs(self.hub_etc, mode=0o700)
        # Nothing runs on the hub unless its /etc/wireguard is the namespace's own.
        marker = os.path.join(self.hub_etc, "e2e-marker")
        open(marker, "w").close()
        sh("ip", "netns", "exec", self.hub, "test", "-e", "/etc/wireguard/e2e-marker")
        os.remove(marker)

    def corvane(self, *args, on_hub=False, check=True):
        env = dict(os.environ, CORVANE_MESH=self.mesh)
        prefix = ("ip", "netns", "exec", self.hub) if on_hub else ()
        return sh(*prefix, BIN, *args, env=env, check=check)

    def add_machine(self, name, lan_ip):
        """A node that is a machine of its own to `corvane join`: its /etc/wireguard and its
        /etc/machine-id are the namespace's (`ip netns exec` binds what /etc/netns/NAME holds)."""
        ns = self.add_node(name, lan_ip)
        etc = f"/etc/netns/{ns}"
        os.makedirs(os.path.join(etc, "wireguard"), mode=0o700)
        with open(os.path.join(etc, "machine-id"), "w") as f:
            f.write(secrets.token_hex(16) + "\n")
        return ns

    def hub_routes(self):
        return sh("ip", "-n", self.hub, "route", "show", "dev", "wg0").stdout

    def wg_show(self):
        return sh("ip", "netns", "exec", self.hub, "wg", "show", "wg0").stdout

    def close(self):
        self.remove()
        for ns in self.namespaces:
            shutil.rmtree(f"/etc/netns/{ns}", ignore_errors=True)
        if self.made_etc_netns:
            try:
                os.rmdir("/etc/netns")
            except OSError:
                pass
        shutil.rmtree(self.work, ignore_errors=True)


def reaches(ns, address, tries=15):
    """Real ICMP echo through the tunnels; the first packets may wait for a handshake."""
    for _ in range(tries):
        if sh("ip", "netns", "exec", ns, "ping", "-c", "1", "-W", "1", address,
              check=False).returncode == 0:
            return True
        time.sleep(0.2)
    return False


APPLY_UNIT = os.path.join(os.path.dirname(__file__), "../../packaging/corvane-apply.service.in")


def apply_unit_commands(net):
    """The apply unit's commands and environment for this network: its inventory directory in
    place of /var/lib/corvane, the built executable in place of the installed one."""
    unit = open(APPLY_UNIT).read().replace("/var/lib/corvane", net.work).replace(
        "@bindir@/corvane", BIN)
    env = dict(line.split("=", 2)[1:] for line in unit.splitlines()
               if line.startswith("Environment="))
    commands = [line.split("=", 1)[1].split() for line in unit.splitlines()
                if line.startswith(("ExecStartPre=", "ExecStart="))]
    caps = re.search(r"^CapabilityBoundingSet=(.*)$", unit, re.M).group(1).split()
    return commands, env, caps


