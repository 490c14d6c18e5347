"""Real WireGuard tunnels in network namespaces: the hub set up and applied by corvane, each member
brought up from its corvane configuration, packets through the tunnels, the status report, a
member added through the in-place synchronisation and one removed, the plan of an apply against
what the apply then does, the machine-readable status, a member disabled and enabled again and
one rekeyed, a member that enrols itself with an invitation and is brought in by the apply
unit's command, and members brought up from the completed files of `add --output-file`, a
linuxvm box forwarding its LAN on ens18 to a brimlet unit. Run through ./run."""
import json
import os
import re
import secrets
import shutil
import subprocess
import time

import pytest

from hubnet import BIN, HUB_IP, HUB_TUNNEL, Network, apply_unit_commands, reaches
from lan import sh


class Member:
    """A member machine: its namespace, its address on the LAN, its tunnel interface."""

    def __init__(self, net, kind, key, lan_ip, ifname):
        self.net, self.kind, self.key, self.ifname = net, kind, key, ifname
        self.ns = net.add_node(ifname, lan_ip)
        self.private_key = None
        self.public_key = None
        self.address = None

    def add(self, *flags):
        out = self.net.corvane(self.kind, "add", self.key, *flags).stdout
        self.private_key = out.strip().splitlines()[-1].strip()
        self.public_key = re.search(r"^  Public key: (\S+)$", out, re.M).group(1)
        self.address = re.search(r"^  Address: (\S+)/\d+$", out, re.M).group(1)

    def up(self, text=None):
        """Brings the tunnel up from the member's configuration: `config`'s, or the text given."""
        text = text or self.net.corvane(self.kind, "config", self.key).stdout
        placeholder = f"<{self.kind.upper()}_PRIVATE_KEY>"
        assert placeholder in text
        path = os.path.join(self.net.work, f"{self.ifname}.conf")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text.replace(placeholder, self.private_key))
        sh("ip", "netns", "exec", self.ns, "wg-quick", "up", path)


@pytest.fixture(scope="module")
def net():
    n = Network()
    try:
        init = n.corvane("hub", "init", on_hub=True).stdout
        assert "  Private key: /etc/wireguard/hub.key\n" in init
        assert os.path.exists(os.path.join(n.hub_etc, "hub.key"))
        n.corvane("hub", "set", "--endpoint", HUB_IP)

        n.members = {
            "north": Member(n, "venue", "north", "192.0.2.11", "wgnorth"),
            "mill": Member(n, "venue", "mill", "192.0.2.12", "wgmill"),
            "quennet-50": Member(n, "quennet", "50", "192.0.2.13", "wgq50"),
            "brimlet-7": Member(n, "brimlet", "7", "192.0.2.14", "wgb7"),
        }
        n.members["north"].add("--location", "North Quay", "--guard", "omada")
        n.members["mill"].add("--location", "Old Mill", "--guard", "linuxvm")
        n.members["quennet-50"].add()
        n.members["brimlet-7"].add()

        # wg0 does not exist yet: the `wg-quick up` path, wireguard-go standing in for the
        # kernel module.
        applied = n.corvane("apply", on_hub=True)
        assert applied.stdout.endswith("Hub config applied successfully.\n")
        assert "[#] ip link add wg0 type wireguard" in applied.stderr
        if not os.path.exists("/sys/module/wireguard"):
            assert "[#] wireguard-go wg0" in applied.stderr
        conf = os.path.join(n.hub_etc, "wg0.conf")
        assert os.stat(conf).st_mode & 0o7777 == 0o600
        for m in n.members.values():
            m.up()
        yield n
    finally:
        n.close()


def test_every_member_reaches_the_hub_and_the_others_through_it(net):
    m = net.members
    for name, member in m.items():
        assert reaches(member.ns, HUB_TUNNEL), f"{name} cannot reach the hub"
    assert reaches(m["north"].ns, m["quennet-50"].address)
    assert reaches(m["brimlet-7"].ns, m["mill"].address)


def test_status_lists_every_member_with_handshake_and_traffic(net):
    lines = net.corvane("status", on_hub=True).stdout.splitlines()
    hub_status = net.corvane("hub", "status", on_hub=True).stdout.splitlines()
    assert [line.split()[0] for line in hub_status] == [line.split()[0] for line in lines]
    assert re.match(r"PEER {15}TYPE {7}ADDRESS {9}HANDSHAKE {7}TRANSFER$", lines[0])
    rows = {line.split()[0]: line for line in lines[1:]}
    assert set(rows) == set(net.members)
    for name, member in net.members.items():
        row = rows[name]
        assert row.split()[1] == member.kind
        assert row.split()[2] == member.address
        assert "(offline)" not in row, row
        assert not row.endswith("0 / 0"), row
        assert "received / " in row, row


def test_member_added_while_wg0_runs_is_synchronised_in_place(net):
    ifindex = sh("ip", "-n", net.hub, "-o", "link", "show", "wg0").stdout.split(":")[0]
    late = Member(net, "venue", "late", "192.0.2.15", "wglate")
    late.add("--location", "Late Yard", "--guard", "citymesh")
    applied = net.corvane("hub", "apply", on_hub=True)
    assert applied.stdout.endswith("Hub config applied successfully.\n")
    # The same interface, never taken down: no `wg-quick up` ran.
    assert "ip link add" not in applied.stderr
    assert sh("ip", "-n", net.hub, "-o", "link", "show", "wg0").stdout.split(":")[0] == ifindex
    late.up()
    assert reaches(late.ns, HUB_TUNNEL)
    assert reaches(late.ns, net.members["quennet-50"].address)
    assert reaches(net.members["north"].ns, late.address)
    # The hub routes the new member's ranges through wg0, as `wg-quick up` would have.
    routes = net.hub_routes()
    assert re.search(rf"^{re.escape(late.address)} ", routes, re.M), routes
    assert "10.0.3.0/24 " in routes, routes
    net.members["late"] = late


def test_removed_member_leaves_wg_show_and_the_routes(net):
    mill = net.members["mill"]
    assert mill.public_key in net.wg_show()
    net.corvane("venue", "remove", "mill")
    net.corvane("apply", on_hub=True)
    assert mill.public_key not in net.wg_show()
    routes = net.hub_routes()
    assert not re.search(rf"^{re.escape(mill.address)} ", routes, re.M), routes
    assert "10.0.2.0/24 " not in routes, routes
    # The others keep theirs and still talk through the hub.
    assert "10.0.1.0/24 " in routes, routes
    assert reaches(net.members["north"].ns, net.members["brimlet-7"].address)
    rows = [line.split()[0] for line in net.corvane("status", on_hub=True).stdout.splitlines()]
    assert "mill" not in rows


def dump_peers(net):
    """wg0's peers from `wg show wg0 dump`: public key to its sorted allowed ranges."""
    lines = sh("ip", "netns", "exec", net.hub, "wg", "show", "wg0", "dump").stdout.splitlines()
    peers = {}
    for line in lines[1:]:
        fields = line.split("\t")
        peers[fields[0]] = sorted(fields[3].split(",")) if fields[3] != "(none)" else []
    return peers


def route_set(net):
    """The routes through wg0 that the apply makes, as ranges with their prefix length: the
    kernel's own for wg0's addresses left out."""
    out = set()
    for line in net.hub_routes().splitlines():
        if " proto kernel " in line:
            continue
        word = line.split()[0]
        out.add(word if "/" in word else word + "/32")
    return out


def test_dry_run_plans_exactly_what_the_apply_then_does(net):
    # Changes of every kind at once: a member added (one that never connects), one removed, and
    # a venue whose LAN was changed by hand.
    ghost = Member(net, "brimlet", "9", "192.0.2.16", "wgb9")
    ghost.add()
    net.members["brimlet-9"] = ghost
    gone = net.members.pop("quennet-50")
    net.corvane("quennet", "remove", "50")
    with open(net.mesh) as f:
        text = f.read()
    with open(net.mesh, "w") as f:
        f.write(text.replace("lan: 10.0.1.0/24", "lan: 10.0.11.0/24"))

    conf = os.path.join(net.hub_etc, "wg0.conf")
    with open(conf, "rb") as f:
        conf_before = f.read()
    peers_before, routes_before = dump_peers(net), route_set(net)
    text = net.corvane("apply", "--dry-run", on_hub=True).stdout
    plan = json.loads(net.corvane("hub", "apply", "--dry-run", "-o", "json", on_hub=True).stdout)
    # The plan changed nothing.
    assert (dump_peers(net), route_set(net)) == (peers_before, routes_before)
    with open(conf, "rb") as f:
        assert f.read() == conf_before

    assert text.startswith("wg0 is up: apply would write /etc/wireguard/wg0.conf and synchronise "
                           "wg0 in place.\n"), text
    assert re.search(r"^Peers to add \(1\):\n  brimlet +brimlet-9 +10\.10\.100\.9/32$", text, re.M)
    assert re.search(rf"^  unknown +{re.escape(gone.public_key)} +10\.10\.50\.1/32, 10\.0\.50\.0/24$",
                     text, re.M), text
    assert re.search(r"^  venue +north +10\.10\.1\.1/32, 10\.0\.1\.0/24 -> "
                     r"10\.10\.1\.1/32, 10\.0\.11\.0/24$", text, re.M), text
    assert plan["action"] == "sync" and plan["changes"] is True
    assert plan["settings"] == []
    assert [(p["name"], p["type"]) for p in plan["peers_added"]] == [("brimlet-9", "brimlet")]
    assert [(p["name"], p["type"]) for p in plan["peers_removed"]] == [(None, "unknown")]
    assert [(p["name"], p["type"]) for p in plan["peers_changed"]] == [("north", "venue")]

    applied = net.corvane("apply", on_hub=True)
    assert applied.stdout.endswith("Hub config applied successfully.\n")
    peers_after, routes_after = dump_peers(net), route_set(net)
    assert {p["public_key"] for p in plan["peers_added"]} == peers_after.keys() - peers_before.keys()
    assert {p["public_key"] for p in plan["peers_removed"]} == peers_before.keys() - peers_after.keys()
    assert {p["public_key"]: sorted(p["allowed_ips"]) for p in plan["peers_changed"]} == {
        k: v for k, v in peers_after.items() if k in peers_before and peers_before[k] != v}
    assert plan["peers_unchanged"] == sum(
        1 for k, v in peers_after.items() if peers_before.get(k) == v)
    assert set(plan["routes_added"]) == routes_after - routes_before
    assert set(plan["routes_removed"]) == routes_before - routes_after
    assert plan["routes_added"] and plan["routes_removed"]

    # Once applied, nothing is left to do.
    again = net.corvane("apply", "--dry-run", on_hub=True).stdout
    assert again.endswith(f"Nothing would change: {len(peers_after)} peers as configured.\n"), again


def set_hub_address(net, old, new):
    with open(net.mesh) as f:
        assert f"    address: {old}\n" in f.read()
    out = net.corvane("hub", "set", "--address", new).stdout
    assert f"  Address: {new}\n" in out and 'Run "corvane apply"' in out


def hub_addresses(net):
    out = sh("ip", "-n", net.hub, "-o", "-4", "addr", "show", "dev", "wg0").stdout
    return [line.split()[3] for line in out.splitlines()]


def test_hub_address_change_is_made_in_place_as_planned(net):
    """The hub's address changes on the running wg0 without taking it down: the plan says what
    the apply then does, routes included, the tunnels stay up throughout, and a manual apply
    answers the registration API's apply request. A change the kernel would not take in place
    is left undone and said, with its own exit status."""
    ifindex = sh("ip", "-n", net.hub, "-o", "link", "show", "wg0").stdout.split(":")[0]
    request = os.path.join(net.work, ".corvane.apply")
    north, unit = net.members["north"], net.members["brimlet-7"]
    for old, new in (("10.10.0.1/24", "10.10.0.1/16"), ("10.10.0.1/16", "10.10.0.1/24")):
        set_hub_address(net, old, new)
        routes_before = route_set(net)
        plan = json.loads(net.corvane("apply", "--dry-run", "-o", "json", on_hub=True).stdout)
        assert plan["settings"] == [{"setting": "address", "live": old, "configured": new,
                                     "applied_in_place": True}], plan["settings"]
        assert hub_addresses(net) == [old]
        with open(request, "w") as f:
            f.write("apply requested\n")
        applied = net.corvane("apply", on_hub=True)
        assert applied.stdout.endswith("Hub config applied successfully.\n")
        assert not os.path.exists(request)
        assert hub_addresses(net) == [new]
        routes_after = route_set(net)
        assert set(plan["routes_added"]) == routes_after - routes_before
        assert set(plan["routes_removed"]) == routes_before - routes_after
        # The /16 holds the members' tunnel addresses, whose own routes it replaces; the LANs
        # keep theirs throughout.
        assert bool(plan["routes_removed"]) == new.endswith("/16")
        assert "10.0.3.0/24" in routes_after
        assert sh("ip", "-n", net.hub, "-o", "link", "show", "wg0").stdout.split(":")[0] == ifindex
        assert reaches(north.ns, HUB_TUNNEL)
        assert reaches(north.ns, unit.address)
        again = net.corvane("apply", "--dry-run", on_hub=True).stdout
        assert again.endswith("peers as configured.\n"), again

    # Within the same /24, the kernel would take the new address for a secondary of the old one
    # and drop it with that: the apply leaves the address as it was and says what to do.
    set_hub_address(net, "10.10.0.1/24", "10.10.0.9/24")
    try:
        plan = net.corvane("apply", "--dry-run", on_hub=True).stdout
        left = net.corvane("apply", on_hub=True, check=False)
        assert left.returncode == 2, left.stderr
        assert left.stdout.startswith(
            "Hub config applied, except what wg0 cannot take in place:\n"
            "Address: wg0 has 10.10.0.1/24, the configuration 10.10.0.9/24. It cannot change in "
            "place (the kernel would hold 10.10.0.9/24 as a secondary address of 10.10.0.1/24 "
            "and drop it along with that): run `wg-quick down wg0`, then `corvane apply`"), left
        assert left.stdout.splitlines()[1] in plan
        assert hub_addresses(net) == ["10.10.0.1/24"]
        assert reaches(north.ns, HUB_TUNNEL)
    finally:
        set_hub_address(net, "10.10.0.9/24", "10.10.0.1/24")
    assert net.corvane("apply", on_hub=True).returncode == 0



def test_approve_auto_apply_answers_the_apply_request(net):
    """An approval that applies brings in all the API took in so far, as a manual apply does: it
    answers the registration API's apply request, which stays when the approval fails."""
    private = sh("wg", "genkey").stdout.strip()
    public = sh("wg", "pubkey", input=private + "\n").stdout.strip()
    requests_file = os.path.join(net.work, "requests.yaml")
    assert not os.path.exists(requests_file)
    with open(requests_file, "w") as f:
        f.write(f"requests:\n    - id: req-0000b011\n      token: {'0' * 64}\n"
                f"      peer_type: brimlet\n      name: \"11\"\n      public_key: {public}\n"
                "      status: pending\n      created_at: 2027-01-02T12:00:00+00:00\n")
    request = os.path.join(net.work, ".corvane.apply")
    with open(request, "w") as f:
        f.write("apply requested\n")
    try:
        failed = net.corvane("requests", "approve", "req-0000ffff", "--auto-apply", on_hub=True,
                             check=False)
        assert failed.returncode == 1, failed.stderr
        with open(request) as f:
            assert f.read() == "apply requested\n"
        approved = net.corvane("requests", "approve", "req-0000b011", "--auto-apply", on_hub=True)
        assert approved.stdout.endswith("Request req-0000b011 approved.\nHub config applied.\n")
        assert not os.path.exists(request)
        assert public in net.wg_show()
    finally:
        os.remove(requests_file)
        net.corvane("brimlet", "remove", "11", check=False)
        net.corvane("apply", on_hub=True)

def test_status_json_and_metrics_from_the_live_dump(net):
    brimlet = net.members["brimlet-7"]
    assert reaches(brimlet.ns, HUB_TUNNEL)
    r = net.corvane("status", "-o", "json", on_hub=True)
    peers = {p["name"]: p for p in json.loads(r.stdout)}
    live = peers["brimlet-7"]
    assert live["type"] == "brimlet" and live["public_key"] == brimlet.public_key
    assert live["online"] is True and live["seconds_since_handshake"] <= 180
    assert isinstance(live["received_bytes"], int) and live["received_bytes"] > 0
    assert live["endpoint"].startswith("192.0.2.14:")
    never = peers["brimlet-9"]
    assert (never["online"], never["latest_handshake"], never["seconds_since_handshake"]) == (
        False, None, None)
    assert never["received_bytes"] == 0 and never["endpoint"] is None

    metrics = net.corvane("status", "--output", "prometheus", on_hub=True).stdout
    assert re.search(rf'^corvane_peer_online\{{[^}}]*public_key="{re.escape(brimlet.public_key)}"'
                     r'[^}]*name="brimlet-7",type="brimlet"\} 1$', metrics, re.M), metrics
    assert re.search(r'^corvane_peer_online\{[^}]*name="brimlet-9",type="brimlet"\} 0$', metrics,
                     re.M)
    if shutil.which("promtool"):
        check = subprocess.run(["promtool", "check", "metrics"], input=metrics,
                               capture_output=True, text=True)
        assert check.returncode == 0, check.stdout + check.stderr


def test_a_lan_clash_cannot_be_created_and_the_venue_keeps_its_lan(net):
    """A second venue claiming north's LAN (or every address) would take the range from north,
    since WireGuard gives a range to one peer only: refused when added, refused when edited in
    by hand, and north keeps its LAN in wg0."""
    north = net.members["north"]
    with open(net.mesh) as f:
        before = f.read()
    lan = re.search(r"- name: north\n(?:      .*\n)*?      lan: (\S+)\n", before).group(1)

    def north_ranges():
        allowed = sh("ip", "netns", "exec", net.hub, "wg", "show", "wg0", "allowed-ips").stdout
        return dict(line.split("\t", 1) for line in allowed.splitlines())[north.public_key]

    assert lan in north_ranges()
    half = lan.replace("/24", "/25")
    for claim, message in [(lan, f'overlaps the LAN of venue "north" ({lan})'),
                           (half, f'overlaps the LAN of venue "north" ({lan})'),
                           ("0.0.0.0/0", "is the whole internet, never a member's LAN")]:
        r = net.corvane("venue", "add", "thief", "--location", "T", "--guard", "omada",
                        "--lan", claim, check=False)
        assert r.returncode == 1
        assert r.stderr.startswith(f"Error: LAN {claim} {message}\n"), r.stderr
    with open(net.mesh) as f:
        assert f.read() == before

    # Edited in by hand: apply refuses it before wg0 changes.
    thief = ("    - name: thief\n      location: T\n      address: 10.10.9.1/32\n"
             f"      lan: {lan}\n      public_key: %s\n      guard_type: omada\n"
             % sh("wg", "genkey").stdout.strip())
    with open(net.mesh, "w") as f:
        f.write(before.replace("quennet:", thief + "quennet:", 1))
    try:
        r = net.corvane("apply", on_hub=True, check=False)
        assert r.returncode == 1
        assert r.stderr.startswith(
            "Error: the inventory has problems:\n"
            f'  venue "thief": LAN {lan} overlaps the LAN of venue "north" ({lan})\n'), r.stderr
        assert lan in north_ranges()
        assert reaches(north.ns, HUB_TUNNEL)
    finally:
        with open(net.mesh, "w") as f:
            f.write(before)


def handshakes(net):
    """The hub's latest handshake per peer key, in seconds since the epoch (0: none yet)."""
    out = sh("ip", "netns", "exec", net.hub, "wg", "show", "wg0", "latest-handshakes").stdout
    return {key: int(when) for key, when in (line.split() for line in out.splitlines())}


def test_disabled_member_leaves_wg0_and_comes_back_with_its_key(net):
    north = net.members["north"]
    lan = next(v["lan"] for v in json.loads(net.corvane("venue", "list", "-o", "json").stdout)
               if v["name"] == "north")
    others = [net.members[name] for name in ("brimlet-7", "late")]
    for m in others:
        assert reaches(m.ns, HUB_TUNNEL)
    before = handshakes(net)
    net.corvane("venue", "disable", "north")
    net.corvane("apply", on_hub=True)
    assert north.public_key not in net.wg_show()
    routes = net.hub_routes()
    assert not re.search(rf"^{re.escape(north.address)} ", routes, re.M), routes
    assert f"{lan} " not in routes, routes
    assert not reaches(net.hub, north.address, tries=1)
    # The others were synchronised in place: their sessions stand and they still talk.
    after = handshakes(net)
    for m in others:
        assert after[m.public_key] >= before[m.public_key] > 0, m.key
    assert reaches(others[0].ns, others[1].address)

    net.corvane("venue", "enable", "north")
    net.corvane("apply", on_hub=True)
    assert north.public_key in net.wg_show()
    assert f"{lan} " in net.hub_routes()
    # A box back after a while has no session left (they expire after three minutes) and shakes
    # hands afresh; this one, out for seconds only, would wait 15 s for WireGuard to give up the
    # session the hub dropped. Its tunnel set up again with the same key stands in for that.
    sh("ip", "netns", "exec", north.ns, "bash", "-c",
       f"wg setconf {north.ifname} <(wg showconf {north.ifname})")
    assert reaches(north.ns, HUB_TUNNEL)
    assert reaches(north.ns, others[0].address)
    assert handshakes(net)[north.public_key] > 0


def test_rekeyed_member_connects_only_with_its_new_key(net):
    unit = net.members["brimlet-7"]
    assert reaches(unit.ns, HUB_TUNNEL)
    old = unit.public_key
    out = net.corvane("brimlet", "rekey", "7").stdout
    new_public = re.search(r"^  Public key: (\S+)$", out, re.M).group(1)
    new_private = re.search(r"^Private key \(.*\):\n  (\S+)$", out, re.M).group(1)
    assert new_public != old
    net.corvane("apply", on_hub=True)
    shown = net.wg_show()
    assert old not in shown and new_public in shown
    # The box still holds the old key: a fresh handshake with it does not complete, nothing
    # passes.
    sh("ip", "netns", "exec", unit.ns, "bash", "-c",
       f"wg setconf {unit.ifname} <(wg showconf {unit.ifname})")
    assert not reaches(unit.ns, HUB_TUNNEL, tries=2)
    assert handshakes(net)[new_public] == 0
    key_file = os.path.join(net.work, "brimlet-7.key")
    fd = os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(new_private + "\n")
    sh("ip", "netns", "exec", unit.ns, "wg", "set", unit.ifname, "private-key", key_file)
    assert reaches(unit.ns, HUB_TUNNEL)
    assert reaches(unit.ns, net.members["north"].address)
    assert handshakes(net)[new_public] > 0
    unit.private_key, unit.public_key = new_private, new_public


def test_invited_member_enrols_itself_and_the_apply_unit_brings_it_in(net):
    port = "8480"
    api = f"http://{HUB_IP}:{port}"
    invited = net.corvane("invite", "venue", "invited", "--location", "Far Field", "--guard",
                          "citymesh", "--api-url", api).stdout
    curl = re.search(r"^  (curl .*)$", invited, re.M).group(1)
    env = dict(os.environ, CORVANE_MESH=net.mesh, CORVANE_API_TOKEN=secrets.token_hex(16))
    log = open(os.path.join(net.work, "serve.log"), "w")
    server = subprocess.Popen(["ip", "netns", "exec", net.hub, BIN, "serve", "--listen",
                               f"{HUB_IP}:{port}", "--auto-apply"], env=env, stderr=log)
    try:
        member = Member(net, "venue", "invited", "192.0.2.17", "wginv")
        in_member = ("ip", "netns", "exec", member.ns)
        for _ in range(100):
            if sh(*in_member, "curl", "-sf", api + "/api/v1/health", check=False).returncode == 0:
                break
            time.sleep(0.1)
        member.private_key = sh(*in_member, "wg", "genkey").stdout.strip()
        member.public_key = sh(*in_member, "wg", "pubkey", input=member.private_key + "\n").stdout.strip()
        answer = sh(*in_member, "bash", "-c", curl,
                    env={"PATH": os.environ["PATH"], "PUBLIC_KEY": member.public_key}).stdout
        token = re.fullmatch(r'\{"token":"([0-9a-f]{64})","id":"req-[0-9a-f]{8}",'
                             r'"status":"approved"\}\n', answer).group(1)
        status = sh(*in_member, "curl", "-sf", f"{api}/api/v1/register/{token}/status").stdout
        member.address = re.search(r'"address":"([0-9.]+)/32"', status).group(1)
        config = sh(*in_member, "curl", "-sf", f"{api}/api/v1/register/{token}/config").stdout
    finally:
        server.kill()
        server.wait()
        log.close()

    # The server may not touch wg0: it left an apply request for the apply unit instead.
    request = os.path.join(net.work, ".corvane.apply")
    assert os.path.exists(request)
    assert member.public_key not in net.wg_show()
    commands, unit_env, caps = apply_unit_commands(net)
    assert caps == ["CAP_NET_ADMIN"]
    for command in commands:
        sh("ip", "netns", "exec", net.hub, "setpriv", "--bounding-set=-all,+net_admin",
           "--inh-caps=-all", "--no-new-privs", "--", *command,
           env=dict(PATH=os.environ["PATH"], **unit_env))
    assert not os.path.exists(request)
    assert member.public_key in net.wg_show()

    member.up(config)
    assert reaches(member.ns, HUB_TUNNEL)
    assert reaches(net.members["north"].ns, member.address)


def test_completed_files_a_linuxvm_lan_interface_and_a_lan_outside_ten(net):
    """A linuxvm box whose LAN 192.168.40.0/24 is on ens18, brought up from the file that `venue
    add --output-file` wrote, forwards the hub's packets to a host on that LAN and back (its
    FORWARD policy is DROP, and the host has no route to the tunnels: only the box's rules on
    ens18 let them through); a brimlet unit added after it reaches that host through the hub."""
    box = net.add_node("vm40", "192.0.2.18")
    lan = net.ns("lan40")
    sh("ip", "-n", box, "link", "add", "ens18", "type", "veth", "peer", "name", "eth0", "netns",
       lan)
    sh("ip", "-n", box, "addr", "add", "192.168.40.1/24", "dev", "ens18")
    sh("ip", "-n", box, "link", "set", "ens18", "up")
    sh("ip", "-n", lan, "addr", "add", "192.168.40.10/24", "dev", "eth0")
    sh("ip", "-n", lan, "link", "set", "eth0", "up")
    sh("ip", "netns", "exec", box, "iptables", "-P", "FORWARD", "DROP")

    files = {}
    for name, args in (("wgvm40", ("venue", "add", "vm40", "--location", "VM 40", "--guard",
                                   "linuxvm", "--lan", "192.168.40.0/24", "--lan-interface",
                                   "ens18")),
                       ("wgb8", ("brimlet", "add", "8"))):
        files[name] = os.path.join(net.work, f"{name}.conf")
        out = net.corvane(*args, "--output-file", files[name]).stdout
        assert "Private key" not in out and f"written to {files[name]}" in out
        assert os.stat(files[name]).st_mode & 0o777 == 0o600
    with open(files["wgb8"]) as f:
        assert "AllowedIPs = 10.10.0.0/16, 10.0.0.0/8, 192.168.40.0/24\n" in f.read()
    net.corvane("apply", on_hub=True)
    assert "192.168.40.0/24 " in net.hub_routes()

    sh("ip", "netns", "exec", box, "wg-quick", "up", files["wgvm40"])
    assert reaches(net.hub, "192.168.40.10")
    # The box masqueraded what it sent through ens18: the host saw the box, not the hub.
    nat = sh("ip", "netns", "exec", box, "iptables", "-t", "nat", "-S", "POSTROUTING").stdout
    assert "-A POSTROUTING -o ens18 -j MASQUERADE" in nat

    brimlet = net.add_node("b8", "192.0.2.19")
    sh("ip", "netns", "exec", brimlet, "wg-quick", "up", files["wgb8"])
    assert reaches(brimlet, "192.168.40.10")
    assert reaches(brimlet, HUB_TUNNEL)
