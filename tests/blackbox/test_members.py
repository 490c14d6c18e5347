"""The venue, quennet and brimlet commands and export, run against hand-written inventories."""
import os
import re
import shutil
import subprocess

import pytest

from conftest import BIN, member_key

HUB_PUB = "HUBpubHUBpubHUBpubHUBpubHUBpubHUBpubHUBpubA="
HUB_PRIV = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="

BASE = """hub:
    address: 10.10.0.1/24
    listen_port: 51820
{endpoint}    private_key_file: {keyfile}
    public_key: {pub}
venues: []
quennet: []
brimlet: []
"""


@pytest.fixture
def net(corvane, tmp_path):
    """An inventory with a hub, bound through CORVANE_MESH."""
    path = tmp_path / "net" / "mesh.yaml"
    path.parent.mkdir()
    key = tmp_path / "net" / "hub.key"
    path.write_text(BASE.format(endpoint="    endpoint: 203.0.113.10\n", keyfile=key, pub=HUB_PUB))
    corvane.env["CORVANE_MESH"] = str(path)
    corvane.mesh = path
    corvane.keyfile = key
    return corvane


def snapshot(path):
    st = os.stat(path)
    return (path.read_bytes(), st.st_ino, st.st_mtime_ns)


def added_keys(stdout):
    pub = re.search(r"^  Public key: (\S+)$", stdout, re.M).group(1)
    priv = stdout.rstrip("\n").split("\n")[-1].strip()
    return pub, priv


def test_add_each_kind_reports_and_stores_a_real_key_pair(net):
    r = net.run("venue", "add", "harbour-north", "--location", "Harbour North", "--guard", "omada")
    assert r.returncode == 0, r.stderr
    pub, priv = added_keys(r.stdout)
    assert r.stdout == (
        "Venue added:\n  Name: harbour-north\n  Location: Harbour North\n  Address: 10.10.1.1/32\n"
        "  LAN: 10.0.1.0/24\n  Guard: omada\n  Public key: %s\n\n"
        "Private key (transfer securely to venue VPN box):\n  %s\n" % (pub, priv))
    derived = subprocess.run(["wg", "pubkey"], input=priv, capture_output=True, text=True)
    assert derived.stdout.strip() == pub
    assert "      public_key: %s\n" % pub in net.mesh.read_text()
    assert priv not in net.mesh.read_text()

    r = net.run("quennet", "add", "55")
    pub, priv = added_keys(r.stdout)
    assert r.stdout == (
        "Quennet added:\n  ID: 55\n  Address: 10.10.55.1/32\n  LAN: 10.0.55.0/24\n"
        "  Public key: %s\n\nPrivate key (configure on Mikrotik router):\n  %s\n" % (pub, priv))

    r = net.run("brimlet", "add", "7")
    pub, priv = added_keys(r.stdout)
    assert r.stdout == (
        "Tarnel Brimlet added:\n  ID: 7\n  Address: 10.10.100.7/32\n  Public key: %s\n\n"
        "Private key (import into WireGuard Windows app):\n  %s\n" % (pub, priv))
    text = net.mesh.read_text()
    assert '    - id: "55"\n      address: 10.10.55.1/32\n      lan: 10.0.55.0/24\n' in text
    assert '    - id: "7"\n      address: 10.10.100.7/32\n' in text


def test_add_lan_override(net):
    assert net.run("venue", "add", "a", "--location", "A", "--guard", "linuxvm",
                   "--lan", "172.16.0.0/16").returncode == 0
    text = net.mesh.read_text()
    assert "      lan: 172.16.0.0/16\n" in text
    assert "      guard_type: linuxvm\n" in text
    assert "      address: 10.10.1.1/32\n" in text


@pytest.mark.parametrize("args,message", [
    (["venue", "add", "dup", "--location", "x", "--guard", "omada"], 'venue "dup" already exists'),
    (["quennet", "add", "q1"], 'quennet "q1" already exists'),
    (["brimlet", "add", "b1"], 'brimlet "b1" already exists'),
    (["venue", "add", "x\ny", "--location", "x", "--guard", "omada"],
     'invalid name "x\\ny": control characters are not allowed'),
    (["venue", "add", "x", "--location", "Gent\r\nPostUp = rm -rf /", "--guard", "omada"],
     'invalid location "Gent\\r\\nPostUp = rm -rf /": control characters are not allowed'),
    (["venue", "add", "x", "--location", "l", "--guard", "omada\n"],
     'invalid argument "omada\\n" for "--guard" flag: must be omada, citymesh or linuxvm'),
    (["venue", "add", "x", "--location", "l", "--guard", "omada", "--lan", "10.0.0.0/8\tx"],
     'invalid LAN "10.0.0.0/8\\tx": control characters are not allowed'),
    (["brimlet", "add", "b\x7f"], 'invalid id "b\\x7f": control characters are not allowed'),
    (["venue", "add", "x", "--location", "l", "--guard", "omada", "--lan", "notacidr"],
     'LAN "notacidr" is not an IPv4 or IPv6 prefix in CIDR form (e.g. 172.16.0.0/16)'),
    (["venue", "add", "x", "--location", "l", "--guard", "omada", "--lan", "10.0.7.5/24"],
     "LAN 10.0.7.5/24 has host bits set; did you mean 10.0.7.0/24?"),
    (["venue", "add", "x", "--location", "l", "--guard", "omada", "--lan", "0.0.0.0/0"],
     "LAN 0.0.0.0/0 is the whole internet, never a member's LAN"),
    (["venue", "add", "x", "--location", "l", "--guard", "omada", "--lan", "10.10.0.0/20"],
     "LAN 10.10.0.0/20 overlaps the tunnel network 10.10.0.0/16"),
    (["venue", "add", "x", "--location", "l", "--guard", "omada", "--lan", "10.0.1.0/24"],
     'LAN 10.0.1.0/24 overlaps the LAN of venue "dup" (10.0.1.0/24)'),
    (["venue", "add", "x", "--location", "l", "--guard", "omada", "--lan", "10.0.50.128/25"],
     'LAN 10.0.50.128/25 overlaps the LAN of quennet "q1" (10.0.50.0/24)'),
    (["venue", "remove", "ghost"], 'venue "ghost" not found'),
    (["quennet", "remove", "ghost"], 'quennet "ghost" not found'),
    (["brimlet", "config", "ghost"], 'brimlet "ghost" not found'),
])
def test_failures_write_and_print_nothing(net, args, message):
    for cmd in (["venue", "add", "dup", "--location", "x", "--guard", "omada"],
                ["quennet", "add", "q1"], ["brimlet", "add", "b1"]):
        assert net.run(*cmd).returncode == 0
    before = snapshot(net.mesh)
    r = net.run(*args)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith("Error: " + message + "\nUsage:\n")
    assert snapshot(net.mesh) == before


def test_key_generation_failure_leaves_inventory(net, tmp_path):
    fake = tmp_path / "fakebin"
    fake.mkdir()
    (fake / "wg").write_text("#!/bin/sh\nexit 3\n")
    (fake / "wg").chmod(0o755)
    before = snapshot(net.mesh)
    r = net.run("quennet", "add", "50", env={"PATH": "%s:%s" % (fake, os.environ["PATH"])})
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith("Error: generating keypair: generating private key: exit status 3\n")
    assert snapshot(net.mesh) == before


def test_lan_is_refused_before_any_key_is_generated(net, tmp_path):
    fake = tmp_path / "fakebin"
    fake.mkdir()
    ran = tmp_path / "wg-ran"
    (fake / "wg").write_text("#!/bin/sh\ntouch %s\nexit 3\n" % ran)
    (fake / "wg").chmod(0o755)
    before = snapshot(net.mesh)
    r = net.run("venue", "add", "c", "--location", "l", "--guard", "omada", "--lan", "::/0",
                env={"PATH": "%s:%s" % (fake, os.environ["PATH"])})
    assert r.returncode == 1
    assert r.stderr.startswith("Error: LAN ::/0 is the whole internet, never a member's LAN\n")
    assert not ran.exists()
    assert snapshot(net.mesh) == before


def test_missing_inventory_is_a_load_error(corvane, tmp_path):
    corvane.env["CORVANE_MESH"] = str(tmp_path / "none" / "mesh.yaml")
    r = corvane.run("venue", "add", "v", "--location", "l", "--guard", "omada")
    assert r.returncode == 1
    assert r.stderr.startswith("Error: reading mesh file: ")
    assert not (tmp_path / "none").exists()


def test_lists(net):
    for kind, message in (("venue", "No venues configured."),
                          ("quennet", "No Quennet units configured."),
                          ("brimlet", "No Tarnel Brimlet units configured.")):
        r = net.run(kind, "list", "extra", "words")
        assert (r.returncode, r.stdout, r.stderr) == (0, message + "\n", "")

    net.mesh.write_text(BASE.format(endpoint="", keyfile=net.keyfile, pub=HUB_PUB).replace(
        "venues: []\n",
        "venues:\n"
        "    - name: a-very-long-venue-name\n      location: Zürich Süd\n"
        "      address: 10.10.1.1/32\n      lan: 10.0.1.0/24\n"
        "      public_key: ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq=\n      guard_type: omada\n"
        "    - name: b\n      location: ''\n      address: 10.10.2.1/32\n      lan: 10.0.2.0/24\n"
        "      public_key: SHORTKEY1234\n      guard_type: linuxvm\n"
        "    - name: c\n      location: c\n      address: 10.10.3.1/32\n      lan: 10.0.3.0/24\n"
        "      public_key: \"\"\n      guard_type: citymesh\n"))
    r = net.run("venue", "list")
    assert r.returncode == 0, r.stderr
    assert r.stdout == (
        "NAME                    LOCATION    ADDRESS       LAN          GUARD     PUBLIC KEY\n"
        "a-very-long-venue-name  Zürich Süd  10.10.1.1/32  10.0.1.0/24  omada     ABCDEFGHIJKL...\n"
        "b                                   10.10.2.1/32  10.0.2.0/24  linuxvm   SHORTKEY1234\n"
        "c                       c           10.10.3.1/32  10.0.3.0/24  citymesh  \n")


def test_unit_lists(net):
    net.run("quennet", "add", "x")
    net.run("brimlet", "add", "1")
    q = net.run("quennet", "list").stdout.split("\n")
    assert q[0] == "ID  ADDRESS        LAN           PUBLIC KEY"
    assert re.fullmatch(r"x   10\.10\.50\.1/32  10\.0\.50\.0/24  \S{12}\.\.\.", q[1])
    b = net.run("brimlet", "list").stdout.split("\n")
    assert b[0] == "ID  ADDRESS         PUBLIC KEY"
    assert re.fullmatch(r"1   10\.10\.100\.1/32  \S{12}\.\.\.", b[1])


def test_config_prints_the_text_exactly(net):
    net.run("venue", "add", "old-mill", "--location", "Old Mill", "--guard", "linuxvm")
    r = net.run("venue", "config", "old-mill")
    assert r.returncode == 0
    assert r.stdout.startswith("# Generated by Corvane — DO NOT EDIT MANUALLY\n"
                               "# VPN Box Config — old-mill Old Mill\n# Guard type: linuxvm\n")
    assert r.stdout.endswith("Endpoint = 203.0.113.10:51820\nAllowedIPs = 10.10.0.0/16, "
                             "10.0.0.0/8\nPersistentKeepalive = 25\n")
    assert "PublicKey = %s\n" % HUB_PUB in r.stdout

    net.mesh.write_text(net.mesh.read_text().replace("    endpoint: 203.0.113.10\n", ""))
    r = net.run("venue", "config", "old-mill")
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.startswith(
        "Error: no hub endpoint configured (set endpoint or endpoint_hostname)\n")


AWKWARD = ['say "hi"', "back\\slash", "Zürich 東京", "two words", "100%d %s", "-dash"]


@pytest.mark.parametrize("name", AWKWARD)
def test_awkward_names_go_through_intact(net, name):
    assert net.run("venue", "add", "--location", name + " loc", "--guard", "omada", "--",
                   name).returncode == 0
    assert net.run("brimlet", "add", "--", name).returncode == 0
    listing = net.run("venue", "list").stdout
    assert listing.split("\n")[1].startswith(name + "  " + name + " loc  10.10.1.1/32")
    conf = net.run("venue", "config", "--", name).stdout
    assert "# VPN Box Config — %s %s loc\n" % (name, name) in conf
    assert "# WireGuard Config — TarnelBrimlet-%s\n" % name in net.run(
        "brimlet", "config", "--", name).stdout
    quoted = '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'
    r = net.run("venue", "remove", "--", name)
    assert r.stdout == "Venue %s removed.\n" % quoted
    assert net.run("brimlet", "remove", "--", name).stdout == "Tarnel Brimlet %s removed.\n" % quoted
    assert "venues: []\n" in net.mesh.read_text()
    assert "brimlet: []\n" in net.mesh.read_text()


def test_remove_keeps_order_and_frees_the_slot(net):
    for name in ("one", "two", "three"):
        net.run("venue", "add", name, "--location", "l", "--guard", "omada")
    assert net.run("venue", "remove", "one").stdout == 'Venue "one" removed.\n'
    net.run("venue", "add", "four", "--location", "l", "--guard", "omada")
    rows = [line.split()[:3:2] for line in net.run("venue", "list").stdout.split("\n")[1:-1]]
    assert rows == [["two", "10.10.2.1/32"], ["three", "10.10.3.1/32"], ["four", "10.10.1.1/32"]]


def test_export_real_key_or_placeholder(net):
    net.run("venue", "add", "v", "--location", "l", "--guard", "omada")
    r = net.run("export")
    assert r.returncode == 0 and r.stderr == ""
    assert "\nPrivateKey = <contents of %s>\n" % net.keyfile in r.stdout
    net.keyfile.write_text(HUB_PRIV + "\n")
    r = net.run("export", "ignored")
    assert "\nPrivateKey = %s\n" % HUB_PRIV in r.stdout
    assert r.stdout.startswith("# Generated by Corvane — DO NOT EDIT MANUALLY\n# Last updated: ")
    assert "\n# --- v — l ---\n[Peer]\n" in r.stdout


def test_export_warns_of_problems_across_members_and_refuses_a_broken_field(net):
    """A hand-edited inventory: with LANs that clash, the text is still printed and each problem
    is one warning line; with a field that breaks its own rule, nothing is printed."""
    member = ("    - name: {0}\n      location: {1}\n      address: 10.10.{2}.1/32\n"
              "      lan: {3}\n      public_key: {4}\n      guard_type: omada\n")
    clean = net.mesh.read_text()
    net.mesh.write_text(clean.replace("venues: []\n", "venues:\n" + "".join(
        member.format(name, name.upper(), slot, lan, member_key("venue", key))
        for name, slot, lan, key in (("a", 1, "10.0.1.0/24", "a"), ("b", 2, "10.0.1.0/24", "b"),
                                     ("c", 3, "10.0.3.0/24", "a")))))
    r = net.run("export")
    assert r.returncode == 0
    assert "\n# --- b — B ---\n[Peer]\nPublicKey = %s\nAllowedIPs = 10.10.2.1/32, 10.0.1.0/24\n" % (
        member_key("venue", "b")) in r.stdout
    assert r.stderr == (
        'Warning: venue "b": LAN 10.0.1.0/24 overlaps the LAN of venue "a" (10.0.1.0/24)\n'
        'Warning: venue "c": that public key is already used by venue "a"\n')

    net.mesh.write_text(clean.replace("venues: []\n", "venues:\n" + member.format(
        "c", '"C\\nPostUp = touch /tmp/x\\n#"', 3, "0.0.0.0/0", member_key("venue", "c"))))
    r = net.run("export")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith(
        "Error: the inventory has problems:\n"
        '  venue "c": invalid location "C\\nPostUp = touch /tmp/x\\n#": control characters are '
        "not allowed\n"
        '  venue "c": LAN 0.0.0.0/0 is the whole internet, never a member\'s LAN\nUsage:\n'), r.stderr


def test_export_that_cannot_be_written_is_an_error(net):
    key = "6uesv/Q5NNGsT5GQWHTYpac54W1R6bDKXd9bEx3FyFA="
    units = "".join('    - id: "%d"\n      address: 10.10.100.%d/32\n      public_key: %s\n'
                    % (i, i, key) for i in range(1, 100))
    net.mesh.write_text(net.mesh.read_text().replace("brimlet: []\n", "brimlet:\n" + units))
    with open("/dev/full", "w") as full:
        r = subprocess.run([BIN, "export"], stdout=full, stderr=subprocess.PIPE, text=True,
                           env=net.env, timeout=60)
    assert r.returncode == 1, r.stderr
    assert r.stderr.startswith("Error: writing standard output: No space left on device\n")


def need_tunnels():
    if os.geteuid() != 0:
        pytest.skip("needs root for network namespaces")
    for tool in ("wireguard-go", "ip", "wg-quick"):
        if shutil.which(tool) is None:
            pytest.skip(tool + " is not installed")
    if not os.path.exists("/dev/net/tun"):
        pytest.skip("/dev/net/tun is missing")


def test_generated_texts_load_into_a_real_interface(net, tmp_path):
    """Every text, stripped by wg-quick, is accepted by `wg setconf` on a wireguard-go device."""
    need_tunnels()
    for args in (["venue", "add", "app", "--location", "A", "--guard", "omada"],
                 ["venue", "add", "vm", "--location", "V", "--guard", "linuxvm"],
                 ["quennet", "add", "50"], ["brimlet", "add", "7"]):
        assert net.run(*args).returncode == 0
    net.keyfile.write_text(HUB_PRIV + "\n")
    member_key = subprocess.run(["wg", "genkey"], capture_output=True, text=True).stdout.strip()
    hub_pub = subprocess.run(["wg", "pubkey"], input=HUB_PRIV, capture_output=True,
                             text=True).stdout.strip()
    net.mesh.write_text(net.mesh.read_text().replace(HUB_PUB, hub_pub))
    texts = [net.run("export").stdout]
    for kind, ident in (("venue", "app"), ("venue", "vm"), ("quennet", "50"), ("brimlet", "7")):
        text = net.run(kind, "config", ident).stdout
        texts.append(re.sub(r"<[A-Z]+_PRIVATE_KEY>", member_key, text))

    plains = []
    for i, text in enumerate(texts):
        conf = tmp_path / ("wgcheck%d.conf" % i)
        conf.write_text(text)
        conf.chmod(0o600)
        stripped = subprocess.run(["wg-quick", "strip", str(conf)], capture_output=True,
                                  text=True)
        assert stripped.returncode == 0, stripped.stderr
        plain = tmp_path / ("plain%d.conf" % i)
        plain.write_text(stripped.stdout)
        plains.append(str(plain))

    # Loaded into wireguard-go in a network namespace made inside mount and PID namespaces of
    # the test's own, /run a private tmpfs: the namespace's file, wireguard-go and its socket
    # all go with them.
    script = """set -e
mount -t tmpfs -o mode=0755 tmpfs /run
ip netns add check
ip netns exec check wireguard-go wgcheck0
n=0
for conf in "$@"; do
  ip netns exec check wg setconf wgcheck0 "$conf" || { echo "text $n refused" >&2; exit 1; }
  n=$((n + 1))
done
ip netns exec check wg show wgcheck0
"""
    loaded = subprocess.run(["unshare", "--mount", "--pid", "--fork", "--kill-child",
                             "--mount-proc", "--", "sh", "-c", script, "sh", *plains],
                            capture_output=True, text=True)
    assert loaded.returncode == 0, (loaded.stderr, texts)
    assert "endpoint: 203.0.113.10:51820" in loaded.stdout

