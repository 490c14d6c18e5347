"""The hub of the tunnel scenarios on the shared LAN: its namespace with an /etc/wireguard of its
own, corvane run as the operator runs it, member machines of their own with their `corvane
join`, real pings through the tunnels, and the apply unit's commands, run as its path unit would
start them."""
import os
import re
import secrets
import shutil
import subprocess
import tempfile
import threading
import time

import yaml

from lan import Lan, sh, wait_for

BIN = os.environ["CORVANE_BIN"]
HUB_IP = "192.0.2.1"
HUB_TUNNEL = "10.10.0.1"
API = f"https://{HUB_IP}:8443"


class Network(Lan):
    """Namespaces on one bridge in 192.0.2.0/24; the hub's /etc/wireguard is its own."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.mesh = os.path.join(self.work, "mesh.yaml")
        super().__init__()
        self.hub = self.add_node("hub", HUB_IP)
        self.hub_etc = self.etc(self.hub)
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
        self.etc(ns)
        with open(f"/etc/netns/{ns}/machine-id", "w") as f:
            f.write(secrets.token_hex(16) + "\n")
        return ns

    def hub_routes(self):
        return sh("ip", "-n", self.hub, "route", "show", "dev", "wg0").stdout

    def wg_show(self):
        return sh("ip", "netns", "exec", self.hub, "wg", "show", "wg0").stdout

    def close(self):
        self.remove()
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


class PathUnit:
    """corvane-apply.path: the apply unit's commands, run as the unit runs them, whenever the
    API has left an apply request beside the inventory."""

    def __init__(self, net):
        self.net = net
        self.request = os.path.join(net.work, ".corvane.apply")
        self.commands, self.env, _ = apply_unit_commands(net)
        self.stop = threading.Event()
        self.failures = []
        self.applies = []  # (start, end) of each, in time.monotonic()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        while not self.stop.wait(0.01):
            if not os.path.exists(self.request):
                continue
            start = time.monotonic()
            for command in self.commands:
                r = sh("ip", "netns", "exec", self.net.hub, "setpriv",
                       "--bounding-set=-all,+net_admin", "--inh-caps=-all", "--no-new-privs",
                       "--", *command, env=dict(PATH=os.environ["PATH"], **self.env), check=False)
                if r.returncode != 0:
                    self.failures.append(r.stderr)
            self.applies.append((start, time.monotonic()))

    def close(self):
        self.stop.set()
        self.thread.join()


class Machine:
    """A member machine: its namespace, and the state directory of its `corvane join`."""

    def __init__(self, net, name, lan_ip):
        self.ns = net.add_machine(name, lan_ip)
        self.etc = f"/etc/netns/{self.ns}/wireguard"
        self.state = os.path.join(net.work, f"{name}-join")
        self.env = {"PATH": os.environ["PATH"], "CORVANE_JOIN_DIR": self.state}

    def command(self, *args):
        return ["ip", "netns", "exec", self.ns, BIN, "join", *args]

    def join(self, *args, env=None):
        return sh(*self.command(*args), env=dict(self.env, **(env or {})), check=False)

    def start(self, *args, env=None):
        """A join running in the background, in a process group of its own as a terminal's job
        would be, its lines read as they come."""
        return subprocess.Popen(self.command(*args), env=dict(self.env, **(env or {})),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                start_new_session=True)

    def saved(self, iface="corvane0"):
        path = os.path.join(self.state, iface + ".yaml")
        return yaml.safe_load(open(path)) if os.path.exists(path) else {}

    def link(self, iface):
        return sh("ip", "-n", self.ns, "-o", "link", "show", iface, check=False)


class ApiHub(Network):
    """A hub for members that enrol themselves: its registration API served over HTTPS with a
    self-signed certificate (another key's certificate beside it, for a pin that does not
    match), the API token in a file, wg0 up, and its apply unit at work."""

    def __init__(self):
        super().__init__()
        self.server = self.unit = None
        try:
            self.start()
        except BaseException:
            self.close()
            raise

    def start(self):
        self.corvane("hub", "init", on_hub=True)
        with open(self.mesh) as f:
            text = f.read()
        with open(self.mesh, "w") as f:
            f.write(text.replace("    listen_port: 51820\n",
                                 f"    listen_port: 51820\n    endpoint: {HUB_IP}\n"))
        for name in ("api", "other"):
            sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
               "-nodes", "-days", "1", "-subj", f"/CN={HUB_IP}", "-addext",
               f"subjectAltName=IP:{HUB_IP}", "-keyout", os.path.join(self.work, name + ".key"),
               "-out", os.path.join(self.work, name + ".pem"))
        self.cert = os.path.join(self.work, "api.pem")
        self.other_cert = os.path.join(self.work, "other.pem")
        self.token = os.urandom(32).hex()
        self.token_file = os.path.join(self.work, "api-token")
        fd = os.open(self.token_file, os.O_WRONLY | os.O_CREAT, 0o600)
        os.write(fd, (self.token + "\n").encode())
        os.close(fd)
        # wg0 up, without peers yet: wireguard-go is started by hand on this machine.
        self.corvane("apply", on_hub=True)
        self.log = open(os.path.join(self.work, "serve.log"), "w")
        self.server = subprocess.Popen(
            ["ip", "netns", "exec", self.hub, BIN, "serve", "--listen", f"{HUB_IP}:8443",
             "--tls-cert", self.cert, "--tls-key", os.path.join(self.work, "api.key"),
             "--auto-apply"],
            env=dict(os.environ, CORVANE_MESH=self.mesh, CORVANE_API_TOKEN=self.token),
            stderr=self.log)
        wait_for("the API", lambda: sh("ip", "netns", "exec", self.hub, "curl", "-skf",
                                       API + "/api/v1/health", check=False).returncode == 0)
        self.unit = PathUnit(self)

    def close(self):
        if self.unit:
            self.unit.close()
        if self.server:
            self.server.kill()
            self.server.wait()
        super().close()
