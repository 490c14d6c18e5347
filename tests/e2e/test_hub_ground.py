"""No member takes the hub's traffic or another member's place, on real tunnels in namespaces: a
hub whose uplink (a veth to an upstream router, its default route through it) carries the
members' tunnels. A LAN that is the uplink network, holds the gateway or the endpoint, or is
public is refused by apply with nothing changed; a route planted in the apply's way leaves wg0
as it was; a key another member holds is refused on every road while that member's tunnel
stands; and hand-edited fields that would smuggle lines into wg0.conf never reach it. Run
through ./run."""
import json
import os
import re
import secrets
import shutil
import subprocess
import tempfile

import pytest
import yaml

from lan import Lan, sh
from standby import wait_for

BIN = os.environ["CORVANE_BIN"]
UPLINK = "192.168.77.0/24"
HUB_IP = "192.168.77.2"
GATEWAY = "192.168.77.254"
HUB_TUNNEL = "10.10.0.1"
API = f"http://{HUB_IP}:8480"


class Ground(Lan):
    """The upstream router and the member on the bridge in 172.30.0.0/24, and the hub behind
    the router on its uplink, a veth of its own; the hub's /etc/wireguard is its own
    (/etc/netns)."""

    def __init__(self):
        super().__init__()
        self.work = tempfile.mkdtemp(prefix="corvane-ground-")
        self.mesh = os.path.join(self.work, "mesh.yaml")
        self.router = self.add_node("router", "172.30.0.1")
        self.member = self.add_node("member", "172.30.0.10")
        self.hub = self.ns("hub")
        sh("ip", "-n", self.hub, "link", "add", "up0", "type", "veth", "peer", "name", "down0",
           "netns", self.router)
        sh("ip", "-n", self.hub, "addr", "add", f"{HUB_IP}/24", "dev", "up0")
        sh("ip", "-n", self.router, "addr", "add", f"{GATEWAY}/24", "dev", "down0")
        for ns, dev in ((self.hub, "up0"), (self.router, "down0")):
            sh("ip", "-n", ns, "link", "set", dev, "up")
        sh("ip", "-n", self.hub, "route", "add", "default", "via", GATEWAY)
        sh("ip", "-n", self.member, "route", "add", "default", "via", "172.30.0.1")
        sh("ip", "netns", "exec", self.router, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        self.hub_etc = self.etc(self.hub)
        self.server = None

    def corvane(self, *args, check=True, path=None):
        env = dict(os.environ, CORVANE_MESH=self.mesh)
        if path:
            env["PATH"] = path + ":" + env["PATH"]
        return sh("ip", "netns", "exec", self.hub, BIN, *args, env=env, check=check)

    def in_member(self, *cmd, check=True, input=None, env=None):
        return sh("ip", "netns", "exec", self.member, *cmd, check=check, input=input, env=env)

    def state(self):
        """What an apply may change on the hub: its routes, wg0's peers with their ranges, the
        configuration file (handshakes and traffic left out)."""
        routes = [sh("ip", "-n", self.hub, family, "route", "show", "table", "main").stdout
                  for family in ("-4", "-6")]
        peers = sh("ip", "netns", "exec", self.hub, "wg", "show", "wg0", "allowed-ips").stdout
        with open(os.path.join(self.hub_etc, "wg0.conf"), "rb") as f:
            return routes, sorted(peers.splitlines()), f.read()

    def edit(self, change):
        """mesh.yaml changed by hand: `change` gets the inventory as a dict and edits it."""
        with open(self.mesh) as f:
            data = yaml.safe_load(f)
        change(data)
        with open(self.mesh, "w") as f:
            yaml.safe_dump(data, f, sort_keys=False)

    def close(self):
        if self.server:
            self.server.kill()
            self.server.wait()
        self.remove()
        shutil.rmtree(self.work, ignore_errors=True)


def reaches_hub(g):
    return g.in_member("ping", "-c", "1", "-W", "1", HUB_TUNNEL, check=False).returncode == 0


@pytest.fixture(scope="module")
def ground():
    g = Ground()
    try:
        g.corvane("hub", "init")
        g.edit(lambda d: d["hub"].update(endpoint=HUB_IP))
        out = g.corvane("venue", "add", "north", "--location", "North Quay", "--guard",
                        "omada").stdout
        g.north_key = re.search(r"^  Public key: (\S+)$", out, re.M).group(1)
        private = out.strip().splitlines()[-1].strip()
        g.corvane("apply")
        conf = g.corvane("venue", "config", "north").stdout.replace("<VENUE_PRIVATE_KEY>",
                                                                    private)
        path = os.path.join(g.work, "wgnorth.conf")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(conf)
        g.in_member("wg-quick", "up", path)
        wait_for("north's tunnel", lambda: reaches_hub(g))
        yield g
    finally:
        g.close()


def refused(g, *args, path=None):
    """Runs a command that must fail; returns its first line of standard error."""
    r = g.corvane(*args, check=False, path=path)
    assert r.returncode == 1, r.stdout + r.stderr
    assert r.stdout == ""
    return r.stderr


def test_a_lan_on_the_hubs_own_ground_is_refused_by_apply_and_nothing_changes(ground):
    g = ground
    before = g.state()
    cases = [
        (UPLINK, f"LAN {UPLINK} holds the hub's endpoint {HUB_IP}, which the members dial"),
        ("192.168.77.128/25", f"LAN 192.168.77.128/25 holds this host's default gateway "
                              f"{GATEWAY} (up0)"),
        (f"{HUB_IP}/32", f"LAN {HUB_IP}/32 holds the hub's endpoint {HUB_IP}, which the members "
                         "dial"),
        ("192.168.77.0/26", "LAN 192.168.77.0/26 holds the hub's endpoint 192.168.77.2, which the "
                            "members dial"),
        ("192.168.77.64/26", "LAN 192.168.77.64/26 lies inside 192.168.77.0/24, the network of "
                             "up0 on this host"),
    ]
    for lan, reason in cases:
        # Private ranges, which `venue add` takes: only the hub knows its own ground.
        g.corvane("venue", "add", "thief", "--location", "T", "--guard", "omada", "--lan", lan)
        want = f'Error: the inventory has problems:\n  venue "thief": {reason}\nUsage:'
        assert refused(g, "apply").startswith(want), lan
        assert refused(g, "apply", "--dry-run").startswith(want), lan
        assert g.state() == before, lan
        g.corvane("venue", "remove", "thief")

    # Half the internet: no flag lets it in, and a hand-edited one is refused all the same.
    for flags in ([], ["--allow-public-lan"]):
        assert refused(g, "venue", "add", "thief", "--location", "T", "--guard", "omada",
                       "--lan", "128.0.0.0/1", *flags).startswith(
            "Error: LAN 128.0.0.0/1 overlaps 169.254.0.0/16, the link-local range, never a "
            "member's LAN\n")
    g.corvane("venue", "add", "thief", "--location", "T", "--guard", "omada")
    g.edit(lambda d: d["venues"][-1].update(lan="128.0.0.0/1", public_lan=True))
    assert refused(g, "apply").startswith(
        'Error: the inventory has problems:\n  venue "thief": LAN 128.0.0.0/1 overlaps '
        "169.254.0.0/16, the link-local range, never a member's LAN\n")
    assert g.state() == before
    g.corvane("venue", "remove", "thief")
    assert reaches_hub(g)


def test_a_route_in_the_applys_way_leaves_wg0_as_it_was(ground):
    g = ground
    before = g.state()
    # Planted before the apply: found before wg0 changes.
    sh("ip", "-n", g.hub, "route", "add", "10.0.7.0/24", "via", GATEWAY)
    g.corvane("venue", "add", "yard", "--location", "Y", "--guard", "omada", "--lan",
              "10.0.7.0/24")
    assert refused(g, "apply").startswith(
        'Error: the inventory has problems:\n  venue "yard": LAN 10.0.7.0/24 is already routed on '
        f"this host: 10.0.7.0/24 via {GATEWAY} dev up0\n")
    sh("ip", "-n", g.hub, "route", "del", "10.0.7.0/24")
    assert g.state() == before

    # Planted while the apply runs, after the checks, just before the routes are added: the
    # kernel refuses wg0's route, and wg0's peers, routes and file are put back as they were.
    planter = os.path.join(g.work, "planter")
    os.mkdir(planter)
    with open(os.path.join(planter, "ip"), "w") as f:
        f.write(f"""#!/bin/sh
if [ "$1" = -batch ] && [ ! -e {planter}/planted ]; then
  touch {planter}/planted
  /usr/bin/ip route add 10.0.7.0/24 via {GATEWAY}
fi
exec /usr/bin/ip "$@"
""")
    os.chmod(os.path.join(planter, "ip"), 0o755)
    r = g.corvane("apply", check=False, path=planter)
    assert r.returncode == 1, r.stdout + r.stderr
    # ip's own word comes first, as it happens; then the error.
    first = next(line for line in r.stderr.splitlines() if line.startswith("Error: "))
    assert first.startswith("Error: syncing routes: ip route: exit status "), first
    assert "File exists" in first
    assert first.endswith("; wg0 and its configuration file were put back as they were"), first
    routes, peers, conf = g.state()
    assert (peers, conf) == before[1:]
    # wg0's routes are as before; the planted one stands beside them.
    lines = lambda text: sorted(line.strip() for line in text.splitlines())
    assert lines(routes[0]) == lines(before[0][0] + f"10.0.7.0/24 via {GATEWAY} dev up0\n")
    assert routes[1] == before[0][1]
    assert reaches_hub(g)
    sh("ip", "-n", g.hub, "route", "del", "10.0.7.0/24")
    g.corvane("venue", "remove", "yard")
    assert g.state() == before


def register(g, token, body):
    """A registration sent from the member's side of the network, as a registrant sends it."""
    r = g.in_member("curl", "-s", "-o", "/dev/stdout", "-w", "\n%{http_code}", "-H",
                    f"Authorization: Bearer {token}", "--data", json.dumps(body),
                    f"{API}/api/v1/register")
    text, code = r.stdout.rsplit("\n", 1)
    return int(code), json.loads(text)


def test_a_key_another_member_holds_is_refused_on_every_road(ground):
    g = ground
    token = secrets.token_hex(16)
    log = open(os.path.join(g.work, "serve.log"), "w")
    g.server = subprocess.Popen(["ip", "netns", "exec", g.hub, BIN, "serve", "--listen",
                                 f"{HUB_IP}:8480"], stderr=log,
                                env=dict(os.environ, CORVANE_MESH=g.mesh, CORVANE_API_TOKEN=token))
    wait_for("the API", lambda: g.in_member("curl", "-sf", API + "/api/v1/health",
                                            check=False).returncode == 0)
    before = g.state()
    held = 'that public key is already used by venue "north"'
    stolen = {"peer_type": "brimlet", "name": "20", "public_key": g.north_key}
    assert register(g, token, stolen) == (409, {"error": held})
    invited = g.corvane("invite", "brimlet", "21").stdout
    invitation = re.search(r"^  Token: +(\S+)$", invited, re.M).group(1)
    assert register(g, invitation, dict(stolen, name="21")) == (
        409, {"error": "adding brimlet to mesh: " + held})
    # A request filed before the key was checked (or edited since): its approval is refused.
    fresh = sh("wg", "genkey").stdout
    code, answer = register(g, token, dict(stolen, name="22",
                                           public_key=sh("wg", "pubkey", input=fresh).stdout.strip()))
    assert code == 201
    requests_path = os.path.join(g.work, "requests.yaml")
    with open(requests_path) as f:
        text = f.read()
    with open(requests_path, "w") as f:
        f.write(re.sub(r"public_key: \S+", "public_key: " + g.north_key, text))
    assert refused(g, "requests", "approve", answer["id"]).startswith(
        "Error: adding brimlet to mesh: " + held + "\n")
    # Written into mesh.yaml by hand: apply refuses it.
    g.edit(lambda d: d.update(brimlet=[{"id": "23", "address": "10.10.100.23/32",
                                        "public_key": g.north_key}]))
    assert refused(g, "apply").startswith(
        'Error: the inventory has problems:\n  brimlet "23": ' + held + "\n")
    g.edit(lambda d: d.update(brimlet=[]))
    assert g.state() == before
    assert reaches_hub(g)
    g.server.kill()
    g.server.wait()
    g.server = None
    log.close()


def test_hand_edited_fields_never_reach_wg0_conf(ground):
    g = ground
    before = g.state()
    ran = os.path.join(g.work, "ran")
    injections = [
        (lambda d: d["venues"][0].update(location=f"Base\nPostUp = touch {ran}\n#"),
         'venue "north": invalid location "Base\\nPostUp = touch ' + ran + '\\n#": control '
         "characters are not allowed"),
        (lambda d: d.update(quennet=[{
            "id": "50\n[Peer]\nPublicKey = " + g.north_key + "\nAllowedIPs = 0.0.0.0/0",
            "address": "10.10.50.1/32", "lan": "10.0.50.0/24",
            "public_key": sh("wg", "pubkey", input=sh("wg", "genkey").stdout).stdout.strip()}]),
         'quennet "50\\n[Peer]\\nPublicKey = ' + g.north_key + '\\nAllowedIPs = 0.0.0.0/0": '
         'invalid id "50\\n[Peer]\\nPublicKey = ' + g.north_key + '\\nAllowedIPs = 0.0.0.0/0": '
         "control characters are not allowed"),
        (lambda d: d.update(brimlet=[{
            "id": "9", "address": "10.10.100.9/32, 0.0.0.0/0",
            "public_key": sh("wg", "pubkey", input=sh("wg", "genkey").stdout).stdout.strip()}]),
         'brimlet "9": invalid address "10.10.100.9/32, 0.0.0.0/0": a brimlet\'s tunnel address '
         "is one of 10.10.100.1/32 to 10.10.100.254/32"),
        (lambda d: d["hub"].update(endpoint=f"{HUB_IP}\nPostUp = touch {ran}"),
         f'hub: invalid endpoint "{HUB_IP}\\nPostUp = touch {ran}": must be an IP address or a '
         "DNS name"),
    ]
    with open(g.mesh) as f:
        clean = f.read()
    for change, problem in injections:
        g.edit(change)
        want = "Error: the inventory has problems:\n  " + problem + "\n"
        assert refused(g, "apply").startswith(want), problem
        assert refused(g, "export").startswith(want), problem
        if problem.startswith(("hub", 'venue "north"')):
            assert refused(g, "venue", "config", "north").startswith(want), problem
        assert not os.path.exists(ran)
        assert g.state() == before
        with open(g.mesh, "w") as f:
            f.write(clean)
    # No default route ever reached wg0, and north's tunnel stands.
    assert "default" not in sh("ip", "-n", g.hub, "route", "show", "dev", "wg0").stdout
    assert reaches_hub(g)
