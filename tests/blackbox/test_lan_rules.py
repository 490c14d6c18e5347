"""The ranges a member's LAN may name, through every road a LAN takes into the inventory: a
registration's subnet (the API), the operator's `venue add --lan` and `invite venue --lan` (with
and without --allow-public-lan), and mesh.yaml edited by hand through `apply`. One table of
ranges: each class of the rules and the spellings `ip` and `wg` would read differently."""
import os
import subprocess

import pytest

from conftest import BIN, member_key
from test_serve import TOKEN, Served

PRIVATE = ("is not in a private range (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, "
           "100.64.0.0/10, fc00::/7)")
FLAG = "; a public range needs --allow-public-lan"
CIDR = "is not an IPv4 or IPv6 prefix in CIDR form (e.g. 172.16.0.0/16)"


def everywhere(range_, what):
    return f"overlaps {range_}, {what}, never a member's LAN"


# The LAN, then what a registrant, the operator, and the operator with --allow-public-lan get:
# None where it is taken, else the reason after "LAN <lan> " (the LAN quoted where it is no
# prefix).
CASES = [
    ("192.168.40.0/24", None, None, None),
    ("100.64.7.0/24", None, None, None),
    ("fd12:3456:789a::/48", None, None, None),
    ("172.16.0.0/12", "is wider than /16, the widest a registration may ask for", None, None),
    ("fd00::/40", "is wider than /48, the widest a registration may ask for", None, None),
    ("8.8.8.0/24", PRIVATE, PRIVATE + FLAG, None),
    ("2606:4700::/32", PRIVATE, PRIVATE + FLAG, None),
    *[(lan, why, why, why) for lan, why in [
        ("128.0.0.0/1", everywhere("169.254.0.0/16", "the link-local range")),
        ("::/1", everywhere("::/128", "the unspecified address")),
        ("127.0.0.0/8", everywhere("127.0.0.0/8", "the loopback range")),
        ("169.254.169.254/32", everywhere("169.254.0.0/16", "the link-local range")),
        ("224.0.0.0/24", everywhere("224.0.0.0/4", "the multicast range")),
        ("0.0.0.0/8", everywhere("0.0.0.0/8", "the unspecified range")),
        ("255.255.255.255/32", everywhere("240.0.0.0/4", "the reserved range")),
        ("203.0.113.0/24", everywhere("203.0.113.0/24", "a documentation range")),
        ("2001:db8::/32", everywhere("2001:db8::/32", "a documentation range")),
        ("fe80::/64", everywhere("fe80::/10", "the link-local range")),
        ("::ffff:10.0.7.0/120", everywhere("::ffff:0:0/96", "the IPv4-mapped range")),
        ("::10.0.7.0/120", everywhere("::/8", "the reserved range")),
        ("0.0.0.0/0", "is the whole internet, never a member's LAN"),
        ("10.0.7.5/24", "has host bits set; did you mean 10.0.7.0/24?"),
        ("010.0.7.0/24", CIDR), ("10.7/16", CIDR), ("0x0a.0.7.0/24", CIDR),
        ("10.0.7.0/024", CIDR), ("10.0.7.0/24, 0.0.0.0/0", CIDR)]],
]
IDS = [c[0] for c in CASES]


def message(lan, why):
    shown = f'"{lan}"' if why == CIDR else lan
    return f"LAN {shown} {why}"


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """One server for the whole table, on an inventory with a hub and an endpoint."""
    from conftest import Corvane, HUB_PUB, MESH
    home = tmp_path_factory.mktemp("home")
    mesh = home / "mesh.yaml"
    mesh.write_text(MESH.format(keyfile=home / "hub.key", pub=HUB_PUB))
    corvane = Corvane(home)
    corvane.env["CORVANE_MESH"] = str(mesh)
    s = Served(corvane, home, "--token", TOKEN)
    yield s
    s.stop()


@pytest.mark.parametrize("lan,registrant,operator,public", CASES, ids=IDS)
def test_a_registrants_subnet(served, lan, registrant, operator, public):
    r = served.register({"peer_type": "venue", "name": lan, "location": "L", "guard_type": "omada",
                         "subnet": lan, "public_key": member_key("venue", lan)})
    if registrant is None:
        assert r.status_code == 201, r.text
        return
    assert (r.status_code, r.json()) == (400, {"error": message(lan, registrant)})


@pytest.mark.parametrize("lan,registrant,operator,public", CASES, ids=IDS)
@pytest.mark.parametrize("command", [["venue", "add"], ["invite", "venue"]])
def test_the_operators_lan(net, lan, registrant, operator, public, command):
    before = net.mesh.read_bytes()
    for flags, want in (([], operator), (["--allow-public-lan"], public)):
        r = net.run(*command, "v", "--location", "L", "--guard", "omada", "--lan", lan, *flags)
        if want is None:
            assert r.returncode == 0, r.stderr
            public_lan = bool(flags) and operator is not None
            if command[0] == "venue":
                assert ("public_lan: true\n" in net.mesh.read_text()) == public_lan
                assert net.run("venue", "remove", "v").returncode == 0
            else:
                invites = net.mesh.parent / "invites.yaml"
                assert ("public_lan: true\n" in invites.read_text()) == public_lan
                invites.unlink()
            continue
        assert r.returncode == 1
        # An invitation is checked as the approval of its member would be.
        adding = "adding venue to mesh: " if command[0] == "invite" else ""
        assert r.stderr.startswith(f"Error: {adding}{message(lan, want)}\n"), r.stderr
        assert not (net.mesh.parent / "invites.yaml").exists()
    assert net.mesh.read_bytes() == before


ISOLATE = r"""
mount -t tmpfs -o ro tmpfs /etc/wireguard
mount -t tmpfs tmpfs /run
exec "$@"
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces")
@pytest.mark.parametrize("lan,registrant,operator,public", CASES, ids=IDS)
def test_a_hand_edited_lan_through_apply(net, lan, registrant, operator, public):
    """A LAN apply takes goes on to write wg0.conf, which the read-only /etc/wireguard of a
    fresh namespace refuses: every check passed, and nothing was written or run."""
    (net.mesh.parent / "hub.key").write_text("oBnVPPlhVoFjRrYbxyL9HzBUlo4y7S7rtKVkLOmMK24=\n")
    clean = net.mesh.read_text()
    for marked, want in ((False, operator), (True, public)):
        venue = ("venues:\n    - name: hand\n      location: L\n      address: 10.10.1.1/32\n"
                 f"      lan: \"{lan}\"\n" + ("      public_lan: true\n" if marked else "") +
                 f"      public_key: {member_key('venue', 'hand')}\n      guard_type: omada\n")
        net.mesh.write_text(clean.replace("venues: []\n", venue))
        r = subprocess.run(["unshare", "--net", "--mount", "sh", "-c", ISOLATE, "isolate", BIN,
                            "apply"], capture_output=True, text=True, env=net.env, timeout=60)
        assert (r.returncode, r.stdout) == (1, "")
        if want is None:
            assert r.stderr.startswith("Error: writing config: "), r.stderr
        else:
            assert r.stderr.startswith("Error: the inventory has problems:\n"
                                       f'  venue "hand": {message(lan, want)}\nUsage:'), r.stderr
