"""What the operator is told when a command cannot do what was asked: each case is the command,
the inventory it meets, its exit status, the first line of its standard error ({mesh} standing
for the inventory's path), and the files beside the inventory left byte for byte as they were."""
import pytest

from conftest import HUB_PUB, MESH

NO_ENDPOINT = MESH.replace("    endpoint: 203.0.113.10\n", "")
HINT = ("(run 'corvane hub init' to create it, or give the inventory's path with --mesh or "
        "CORVANE_MESH)")
GUARD = "for \"--guard\" flag: must be omada, citymesh or linuxvm"


def snapshot(directory):
    """The files beside the inventory, but for the (empty) lock file that a change takes."""
    return {p.name: p.read_bytes() for p in sorted(directory.iterdir())
            if p.is_file() and p.name != ".corvane.lock"}


CASES = [
    # A word that names no command below the root is an error, with the group's usage.
    (["requests", "aprove", "req-1"], MESH, 1,
     'Error: unknown command "aprove" for "corvane requests"'),
    (["venue", "lst"], MESH, 1, 'Error: unknown command "lst" for "corvane venue"'),
    (["completion", "powershell"], MESH, 1,
     'Error: unknown command "powershell" for "corvane completion"'),
    (["hub", "bogus", "--help"], MESH, 1, 'Error: unknown command "bogus" for "corvane hub"'),
    (["venue"], MESH, 0, None),
    # A guard type is one of the three, wherever a venue gets one.
    (["venue", "add", "v2", "--location", "Gent", "--guard", "omda"], MESH, 1,
     f'Error: invalid argument "omda" {GUARD}'),
    (["venue", "set", "v1", "--guard", "banana"], MESH, 1,
     f'Error: invalid argument "banana" {GUARD}'),
    (["invite", "venue", "v2", "--location", "Gent", "--guard", "Omada"], MESH, 1,
     f'Error: invalid argument "Omada" {GUARD}'),
    # No inventory, or one without a hub: what to run, and nothing written.
    (["venue", "list"], None, 1,
     f"Error: reading mesh file: open {{mesh}}: No such file or directory {HINT}"),
    (["venue", "add", "v2", "--location", "Gent", "--guard", "omada"], "", 1,
     "Error: {mesh} has no hub: run corvane hub init"),
    (["export"], "", 1, "Error: {mesh} has no hub: run corvane hub init"),
    (["hub", "set", "--listen-port", "51821"], "venues: []\n", 1,
     "Error: {mesh} has no hub: put its hub section back, or move the file away and run "
     "corvane hub init"),
    # hub set holds every setting to its rule.
    (["hub", "set"], MESH, 1,
     "Error: nothing to change: give --endpoint, --hostname, --listen-port or --address"),
    (["hub", "set", "--listen-port", "x"], MESH, 1,
     'Error: invalid listen port "x": a UDP port is 1 to 65535'),
    (["hub", "set", "--listen-port", "0"], MESH, 1,
     "Error: hub: invalid listen port 0: a UDP port is 1 to 65535"),
    (["hub", "set", "--endpoint", "203.0.113.9:51820"], MESH, 1,
     'Error: hub: invalid endpoint "203.0.113.9:51820": give the host alone, without a port '
     "(members use the hub's listen port)"),
    (["hub", "set", "--address", "10.20.0.1/24"], MESH, 1,
     'Error: hub: invalid address "10.20.0.1/24": the hub\'s address is one IPv4 address inside '
     "10.10.0.0/16 with its prefix length (e.g. 10.10.0.1/24)"),
    # An address the plan gives a member's slot: the next venue would get it as well.
    (["hub", "set", "--address", "10.10.1.1/16"], MESH, 1,
     'Error: hub: invalid address "10.10.1.1/16": that is the tunnel address of a venue slot'),
    # An invitation nobody could use is not made.
    (["invite", "brimlet", "7"], NO_ENDPOINT, 1,
     'Error: the hub has no endpoint, so members would not know where to register: set it with '
     '"corvane hub set --endpoint HOST", or give the registration API\'s URL with --api-url '
     "(or $CORVANE_API_URL)"),
]


@pytest.mark.parametrize("args,inventory,status,first", CASES,
                         ids=[" ".join(c[0]) for c in CASES])
def test_case(net, args, inventory, status, first):
    if inventory is None:
        net.mesh.unlink()
    else:
        net.mesh.write_text(inventory.format(keyfile=net.mesh.parent / "hub.key", pub=HUB_PUB))
    before = snapshot(net.mesh.parent)
    r = net.run(*args)
    assert r.returncode == status, r.stderr
    if first is None:
        assert r.stderr == ""
    else:
        assert r.stderr.splitlines()[0] == first.format(mesh=net.mesh)
        assert r.stdout == ""
    assert snapshot(net.mesh.parent) == before


def test_unknown_command_suggests_and_shows_the_groups_usage(net):
    r = net.run("requests", "aprove", "req-1")
    assert r.stderr.startswith('Error: unknown command "aprove" for "corvane requests"\n\n'
                               "Did you mean this?\n\tapprove\n\n"
                               "Usage:\n  corvane requests [command]\n")


def test_hub_set_changes_the_settings_in_place_and_says_what_follows(net):
    r = net.run("hub", "set", "--listen-port", "51821", "--address", "10.10.0.1/16")
    assert r.returncode == 0, r.stderr
    assert r.stdout == (
        "Hub updated:\n  Endpoint: 203.0.113.10\n  Listen port: 51821\n  Address: 10.10.0.1/16\n"
        "  Members reach it at: 203.0.113.10:51821\n\n"
        'Run "corvane apply" to give wg0 its new settings.\n'
        "Members keep reaching the hub where their configuration says until they get their new "
        "one (`corvane venue config NAME`, and likewise for quennet and brimlet units).\n")
    assert net.mesh.read_text() == MESH.format(keyfile=net.mesh.parent / "hub.key", pub=HUB_PUB) \
        .replace("10.10.0.1/24", "10.10.0.1/16").replace("51820", "51821")
    # A host name wins over the endpoint; an IPv6 endpoint is written in brackets for members.
    r = net.run("hub", "set", "--endpoint", "2001:db8::1", "--hostname", "hub.example.com")
    assert "  Members reach it at: hub.example.com:51821\n" in r.stdout
    assert "corvane apply" not in r.stdout
    r = net.run("hub", "set", "--hostname", "")
    assert "  Members reach it at: [2001:db8::1]:51821\n" in r.stdout
    assert "endpoint_hostname" not in net.mesh.read_text()
    assert net.run("brimlet", "add", "7").returncode == 0
    assert "Endpoint = [2001:db8::1]:51821\n" in net.run("brimlet", "config", "7").stdout
    # Asked for what it has, it changes nothing and writes nothing.
    before = net.mesh.stat().st_mtime_ns
    r = net.run("hub", "set", "--listen-port", "51821")
    assert r.stdout.startswith("Hub unchanged:\n") and r.returncode == 0
    assert net.mesh.stat().st_mtime_ns == before
