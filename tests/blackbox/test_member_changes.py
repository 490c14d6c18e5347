"""Changing members in place: disable and enable, rekey, and what a disabled member looks like in
mesh.yaml, the lists and the hub configuration."""
import json
import os
import re
import subprocess

import pytest

from conftest import BIN, complete

KEY_A = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="
KEY_B = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA="
KEY_C = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCA="
KEY_D = "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDA="
KEY_HUB = "HHHHHHHHHHHHHHHHHHHHHHHHHHHHHHHHHHHHHHHHHHE="

MEMBERS = """venues:
    - name: north
      location: North Quay
      address: 10.10.1.1/32
      lan: 10.0.1.0/24
      public_key: {a}
      guard_type: omada
    - name: mill
      location: Old Mill
      address: 10.10.2.1/32
      lan: 192.168.40.0/24
      public_key: {b}
      guard_type: linuxvm
quennet:
    - id: "50"
      address: 10.10.50.1/32
      lan: 10.0.50.0/24
      public_key: {c}
brimlet:
    - id: "7"
      address: 10.10.100.7/32
      public_key: {d}
""".format(a=KEY_A, b=KEY_B, c=KEY_C, d=KEY_D)


@pytest.fixture
def members(net):
    """The net inventory with two venues, a quennet and a brimlet unit, none disabled."""
    text = net.mesh.read_text()
    hub = re.sub(r"(?m)^    public_key: .*$", "    public_key: " + KEY_HUB, text[:text.index("venues:")])
    net.mesh.write_text(hub + MEMBERS)
    return net


def snapshot(path):
    st = os.stat(path)
    return (path.read_bytes(), st.st_ino, st.st_mtime_ns)


def with_disabled(text, *after_keys):
    """The inventory text with `disabled: true` after each of the given public key lines."""
    for key in after_keys:
        line = re.search(r"^      public_key: %s\n(      guard_type: .*\n)?" % re.escape(key),
                         text, re.M)
        text = text[:line.end()] + "      disabled: true\n" + text[line.end():]
    return text


@pytest.mark.parametrize("kind,arg,noun,after_key", [
    ("venue", "north", "Venue", KEY_A),
    ("quennet", "50", "Quennet", KEY_C),
    ("brimlet", "7", "Tarnel Brimlet", KEY_D),
])
def test_disable_and_enable_change_only_the_state(members, kind, arg, noun, after_key):
    original = members.mesh.read_text()
    r = members.run(kind, "disable", arg)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == ('%s "%s" disabled (run "corvane apply" to take its peer and routes off '
                        'wg0).\n' % (noun, arg))
    assert members.mesh.read_text() == with_disabled(original, after_key)
    r = members.run(kind, "enable", arg)
    assert r.stdout == ('%s "%s" enabled (run "corvane apply" to put its peer and routes back on '
                        'wg0).\n' % (noun, arg))
    assert members.mesh.read_text() == original


def test_a_disabled_member_in_lists_export_and_config(members):
    before = members.run("venue", "config", "north").stdout
    for kind, arg in (("venue", "north"), ("quennet", "50"), ("brimlet", "7")):
        assert members.run(kind, "disable", arg).returncode == 0
    assert members.run("venue", "list").stdout == (
        "NAME              LOCATION    ADDRESS       LAN              GUARD    PUBLIC KEY\n"
        "north (disabled)  North Quay  10.10.1.1/32  10.0.1.0/24      omada    AAAAAAAAAAAA...\n"
        "mill              Old Mill    10.10.2.1/32  192.168.40.0/24  linuxvm  BBBBBBBBBBBB...\n")
    assert members.run("quennet", "list").stdout == (
        "ID             ADDRESS        LAN           PUBLIC KEY\n"
        "50 (disabled)  10.10.50.1/32  10.0.50.0/24  CCCCCCCCCCCC...\n")
    assert members.run("brimlet", "list").stdout == (
        "ID            ADDRESS         PUBLIC KEY\n"
        "7 (disabled)  10.10.100.7/32  DDDDDDDDDDDD...\n")
    # The box keeps its settings for the day it is enabled.
    assert members.run("venue", "config", "north").stdout == before
    # JSON carries the key as mesh.yaml does: only for a disabled member.
    venues = json.loads(members.run("venue", "list", "-o", "json").stdout)
    assert [(v["name"], v.get("disabled")) for v in venues] == [("north", True), ("mill", None)]
    assert venues[0]["disabled"] is True
    for kind in ("quennet", "brimlet"):
        assert json.loads(members.run(kind, "list", "-o", "json").stdout)[0]["disabled"] is True

    export = members.run("export").stdout
    assert export.split("PostDown = iptables -D FORWARD -i wg0 -o wg0 -j ACCEPT\n")[1] == (
        "\n# ============================================================\n"
        "# VENUE DEPLOYMENTS\n"
        "# ============================================================\n"
        "\n# --- north — North Quay --- (disabled)\n"
        "\n# --- mill — Old Mill ---\n[Peer]\nPublicKey = %s\n"
        "AllowedIPs = 10.10.2.1/32, 192.168.40.0/24\n"
        "\n# ============================================================\n"
        "# TARNEL QUENNET UNITS\n"
        "# ============================================================\n"
        "\n# --- Quennet-50 --- (disabled)\n"
        "\n# ============================================================\n"
        "# TARNEL BRIMLET UNITS\n"
        "# ============================================================\n"
        "\n# --- TarnelBrimlet-7 --- (disabled)\n" % KEY_B)


def test_disabled_members_keep_their_slots_and_bytes(members):
    """A save by another command keeps every byte, with and without disabled members; a
    disabled member's slot is not given away."""
    for disabled in ((), (KEY_A, KEY_D)):
        text = with_disabled(members.mesh.read_text(), *disabled)
        members.mesh.write_text(text)
        assert members.run("venue", "add", "quay", "--location", "Q",
                           "--guard", "omada").returncode == 0
        assert members.run("brimlet", "add", "x").returncode == 0
        saved = members.mesh.read_text()
        assert "      address: 10.10.3.1/32\n" in saved
        assert "    - id: x\n      address: 10.10.100.1/32\n" in saved
        assert members.run("venue", "remove", "quay").returncode == 0
        assert members.run("brimlet", "remove", "x").returncode == 0
        assert members.mesh.read_text() == text


def rekeyed(stdout):
    pub = re.search(r"^  Public key: (\S+)$", stdout, re.M).group(1)
    priv = re.search(r"^Private key \(.*\):\n  (\S+)$", stdout, re.M)
    return pub, priv and priv.group(1)


APPLY = '\nRun "corvane apply" to put the new key on wg0; until then the old key still connects.\n'


def test_rekey_makes_a_new_pair_in_place(members):
    original = members.mesh.read_text()
    r = members.run("venue", "rekey", "north")
    assert (r.returncode, r.stderr) == (0, "")
    pub, priv = rekeyed(r.stdout)
    assert r.stdout == (
        "Venue rekeyed:\n  Name: north\n  Location: North Quay\n  Address: 10.10.1.1/32\n"
        "  LAN: 10.0.1.0/24\n  Guard: omada\n  Public key: %s\n\n"
        "Private key (transfer securely to venue VPN box):\n  %s\n" % (pub, priv) + APPLY)
    derived = subprocess.run(["wg", "pubkey"], input=priv, capture_output=True, text=True)
    assert derived.stdout.strip() == pub
    assert members.mesh.read_text() == original.replace(KEY_A, pub)

    r = members.run("quennet", "rekey", "50")
    pub, priv = rekeyed(r.stdout)
    assert r.stdout == (
        "Quennet rekeyed:\n  ID: 50\n  Address: 10.10.50.1/32\n  LAN: 10.0.50.0/24\n"
        "  Public key: %s\n\nPrivate key (configure on Mikrotik router):\n  %s\n" % (pub, priv)
        + APPLY)


def test_rekey_with_the_members_own_key(members):
    key = subprocess.run(["wg", "genkey"], capture_output=True, text=True).stdout.strip()
    pub = subprocess.run(["wg", "pubkey"], input=key, capture_output=True, text=True).stdout.strip()
    assert members.run("brimlet", "disable", "7").returncode == 0
    original = members.mesh.read_text()
    r = members.run("brimlet", "rekey", "7", "--public-key", pub)
    assert (r.returncode, r.stderr) == (0, "")
    # A disabled member has no peer on wg0 that the old key could still reach.
    assert r.stdout == ("Tarnel Brimlet rekeyed:\n  ID: 7\n  Address: 10.10.100.7/32\n"
                        "  Public key: %s\n\n" % pub + 'Tarnel Brimlet "7" is disabled: its new '
                        "key goes on wg0 once it is enabled and applied.\n")
    assert key not in r.stdout
    # Every other field stays, the disabled state included.
    assert members.mesh.read_text() == original.replace(KEY_D, pub)


ROUTE_LAN = '\nRun "corvane apply" to route the new LAN through wg0.\n'
ROUTE_LAN_LATER = ("\nThe venue is disabled: its new LAN is routed through wg0 once it is "
                   "enabled and applied.\n")


@pytest.mark.parametrize("flags,changed,disabled,note", [
    (["--location", "Quay: South"], {"location": "'Quay: South'"}, True, ""),
    (["--guard", "linuxvm", "--location", ""], {"guard_type": "linuxvm", "location": '""'}, True,
     ""),
    (["--lan", "172.16.0.0/16"], {"lan": "172.16.0.0/16"}, False, ROUTE_LAN),
    (["--lan", "172.16.0.0/16"], {"lan": "172.16.0.0/16"}, True, ROUTE_LAN_LATER),
    (["--lan", "10.0.1.0/25"], {"lan": "10.0.1.0/25"}, True, ROUTE_LAN_LATER),  # inside its own
    (["--lan=", "--guard", "citymesh"], {"lan": "10.0.2.0/24", "guard_type": "citymesh"}, False,
     ROUTE_LAN),
])
def test_venue_set_changes_only_the_fields_given(members, flags, changed, disabled, note):
    """On `mill` (slot 2, LAN 192.168.40.0/24), or on `north` for a LAN inside its own."""
    name = "north" if "10.0.1.0/25" in flags else "mill"
    if disabled:
        assert members.run("venue", "disable", name).returncode == 0
    original = members.mesh.read_text()
    r = members.run("venue", "set", name, *flags)
    assert r.returncode == 0, r.stderr
    # A LAN outside 10.0.0.0/8 comes with a note of who reaches it (test_member_formats.py).
    assert r.stderr.startswith("Note: LAN 172.16.0.0/16 lies outside 10.0.0.0/8: ") \
        if "172.16.0.0/16" in flags else r.stderr == "", r.stderr
    block = re.search(r"    - name: %s\n(?:      .*\n)+" % name, original).group(0)
    fields = dict(re.findall(r"^ +-? ?(\w+): (.*)$", block, re.M))
    fields.update(changed)
    unquoted = {k: v.strip("'\"") for k, v in fields.items()}
    assert r.stdout == (
        "Venue updated:\n  Name: %(name)s\n  Location: %(location)s\n  Address: %(address)s\n"
        "  LAN: %(lan)s\n  Guard: %(guard_type)s\n  Public key: %(public_key)s\n" % unquoted
        + note)
    # The record keeps its place, slot, key and state; only the fields given change.
    new_block = "".join("      %s: %s\n" % (k, v) for k, v in fields.items()).replace(
        "      name:", "    - name:", 1)
    assert members.mesh.read_text() == original.replace(block, new_block)


GOOD_KEY = "Ya3HDmFwr0c+Ts1HNgPrOsUJT8uOjP+H0MuXUjkNQ1U="


@pytest.mark.parametrize("args,message", [
    (["venue", "disable", "ghost"], 'venue "ghost" not found'),
    (["quennet", "enable", "ghost"], 'quennet "ghost" not found'),
    (["brimlet", "rekey", "ghost"], 'brimlet "ghost" not found'),
    (["venue", "rekey", "north"], None),
    (["venue", "disable", "mill"], 'venue "mill" is already disabled'),
    (["quennet", "enable", "50"], 'quennet "50" is already enabled'),
    (["venue", "rekey", "north", "--public-key", GOOD_KEY[:-1]],
     'invalid public key "%s": a WireGuard public key is 44 characters of base64 (32 bytes)'
     % GOOD_KEY[:-1]),
    (["venue", "rekey", "north", "--public-key", ""],
     'invalid public key "": a WireGuard public key is 44 characters of base64 (32 bytes)'),
    (["venue", "rekey", "north", "--public-key", "Ya3HDmFwr0c+Ts1HNgPrOsUJT8uOjP+H0MuXUjkNQ1U\n"],
     'invalid public key "Ya3HDmFwr0c+Ts1HNgPrOsUJT8uOjP+H0MuXUjkNQ1U\\n": a WireGuard public '
     'key is 44 characters of base64 (32 bytes)'),
    # Decodes only leniently (its last character carries bits beyond the 32 bytes): `wg` refuses it.
    (["venue", "rekey", "north", "--public-key", "B" * 43 + "="],
     'invalid public key "%s": a WireGuard public key is 44 characters of base64 (32 bytes)'
     % ("B" * 43 + "=")),
    (["venue", "rekey", "north", "--public-key", KEY_A], 'venue "north" already has that public key'),
    (["venue", "rekey", "north", "--public-key", KEY_C],
     'that public key is already used by quennet "50"'),
    (["brimlet", "rekey", "7", "--public-key", KEY_HUB],
     "that public key is already used by the hub"),
    (["venue", "set", "north"],
     "nothing to change: give --location, --guard, --lan, --allow-public-lan or --lan-interface"),
    (["venue", "set", "ghost", "--guard", "omada"], 'venue "ghost" not found'),
    (["venue", "set", "north", "--location", "a\nb"],
     'invalid location "a\\nb": control characters are not allowed'),
    (["venue", "set", "north", "--guard", "citymesh", "--lan", "192.168.40.0/25"],
     'LAN 192.168.40.0/25 overlaps the LAN of venue "mill" (192.168.40.0/24)'),
    (["venue", "set", "north", "--lan", "10.0.50.0/24"],
     'LAN 10.0.50.0/24 overlaps the LAN of quennet "50" (10.0.50.0/24)'),
    (["venue", "set", "north", "--lan", "10.10.7.0/24"],
     "LAN 10.10.7.0/24 overlaps the tunnel network 10.10.0.0/16"),
    (["venue", "set", "north", "--lan", "10.0.1.1/24"],
     "LAN 10.0.1.1/24 has host bits set; did you mean 10.0.1.0/24?"),
    (["venue", "disable"], "accepts 1 arg(s), received 0"),
    (["quennet", "rekey", "a", "b"], "accepts 1 arg(s), received 2"),
])
def test_failures_change_and_print_nothing(members, tmp_path, args, message):
    assert members.run("venue", "disable", "mill").returncode == 0
    env = None
    if message is None:  # key generation fails
        fake = tmp_path / "fakebin"
        fake.mkdir()
        (fake / "wg").write_text("#!/bin/sh\nexit 3\n")
        (fake / "wg").chmod(0o755)
        env = {"PATH": "%s:%s" % (fake, os.environ["PATH"])}
        message = "generating keypair: generating private key: exit status 3"
    before = snapshot(members.mesh)
    r = members.run(*args, env=env)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith("Error: " + message + "\nUsage:\n  corvane %s %s " % tuple(args[:2]))
    assert snapshot(members.mesh) == before


def test_a_broken_inventory_is_not_touched(members):
    members.mesh.write_text(members.mesh.read_text().replace(
        "      guard_type: omada\n", "      guard_type: omada\n      disabled: maybe\n"))
    before = snapshot(members.mesh)
    for args in (["venue", "disable", "mill"], ["venue", "list"], ["export"]):
        r = members.run(*args)
        assert r.returncode == 1
        assert r.stderr.startswith("Error: parsing mesh file: line 14, column 17: disabled: "
                                   'expected a boolean, found text "maybe"\n'), r.stderr
    assert snapshot(members.mesh) == before


@pytest.mark.parametrize("shell", ["bash", "zsh", "fish"])
def test_completion_offers_existing_members(members, shell):
    mesh = str(members.mesh)
    assert members.run("venue", "add", "two words", "--location", "x", "--guard", "omada",
                       ).returncode == 0
    assert members.run("venue", "disable", "mill").returncode == 0
    env = members.env
    spaced = "two\\ words" if shell == "bash" else "two words"
    cases = [
        (["corvane", "venue", "remove", ""], ["mill", "north", spaced]),
        (["corvane", "--mesh", mesh, "venue", "config", ""], ["mill", "north", spaced]),
        (["corvane", "venue", "--mesh=" + mesh, "enable", ""], ["mill"]),
        (["corvane", "venue", "disable", ""], ["north", spaced]),
        (["corvane", "quennet", "rekey", ""], ["50"]),
        (["corvane", "venue", "set", "--guard", "omada", ""], ["mill", "north", spaced]),
        (["corvane", "brimlet", "remove", "7", ""], []),
        (["corvane", "venue", "set", "mill", "--guard", ""], ["citymesh", "linuxvm", "omada"]),
        (["corvane", "venue", "add", "x", "--guard", ""], ["citymesh", "linuxvm", "omada"]),
        (["corvane", "invite", "venue", "x", "--guard", ""], ["citymesh", "linuxvm", "omada"]),
        (["corvane", "--mesh", mesh + ".missing", "venue", "remove", ""], []),
    ]
    if shell == "bash":  # zsh's compadd and fish filter by the typed prefix themselves
        cases.append((["corvane", "venue", "rekey", "t"], [spaced]))
    for words, offered in cases:
        assert complete(shell, words, dict(env, CORVANE_MESH=mesh)) == offered, words


def test_the_completion_helper_is_hidden(members):
    assert "__complete" not in members.run("--help").stdout
    for shell in ("bash", "zsh", "fish"):
        script = members.run("completion", shell).stdout
        assert "'__complete'" not in script and "__complete:" not in script
    r = members.run("__complete", "venue", "enable")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
