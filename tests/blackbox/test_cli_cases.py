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
