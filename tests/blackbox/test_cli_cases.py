"""What the operator is told when a command cannot do what was asked: each case is the command,
its exit status, the first line of its standard error, and the files beside the inventory left
byte for byte as they were."""
import pytest


def snapshot(directory):
    return {p.name: p.read_bytes() for p in sorted(directory.iterdir()) if p.is_file()}


CASES = [
    # A word that names no command below the root is an error, with the group's usage.
    (["requests", "aprove", "req-1"], 1, 'Error: unknown command "aprove" for "corvane requests"'),
    (["venue", "lst"], 1, 'Error: unknown command "lst" for "corvane venue"'),
    (["completion", "powershell"], 1,
     'Error: unknown command "powershell" for "corvane completion"'),
    (["hub", "bogus", "--help"], 1, 'Error: unknown command "bogus" for "corvane hub"'),
    (["venue"], 0, None),
    # A guard type is one of the three, wherever a venue gets one.
    (["venue", "add", "v2", "--location", "Gent", "--guard", "omda"], 1,
     'Error: invalid argument "omda" for "--guard" flag: must be omada, citymesh or linuxvm'),
    (["venue", "set", "v1", "--guard", "banana"], 1,
     'Error: invalid argument "banana" for "--guard" flag: must be omada, citymesh or linuxvm'),
    (["invite", "venue", "v2", "--location", "Gent", "--guard", "Omada"], 1,
     'Error: invalid argument "Omada" for "--guard" flag: must be omada, citymesh or linuxvm'),
]


@pytest.mark.parametrize("args,status,first", CASES, ids=[" ".join(c[0]) for c in CASES])
def test_case(net, args, status, first):
    before = snapshot(net.mesh.parent)
    r = net.run(*args)
    assert r.returncode == status, r.stderr
    if first is None:
        assert r.stderr == ""
    else:
        assert r.stderr.splitlines()[0] == first
        assert r.stdout == ""
    assert snapshot(net.mesh.parent) == before


def test_unknown_command_suggests_and_shows_the_groups_usage(net):
    r = net.run("requests", "aprove", "req-1")
    assert r.stderr.startswith('Error: unknown command "aprove" for "corvane requests"\n\n'
                               "Did you mean this?\n\tapprove\n\n"
                               "Usage:\n  corvane requests [command]\n")
