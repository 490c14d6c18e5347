"""A standby pair of hubs: real keepalived moves the floating address between two hub hosts whose
files travel by rsync over ssh; three members ping the hub all the time while the primary is
killed (and, in a second run, its link is cut) and comes back. Every member's pings resume through
the standby, and again through the primary; each gap is printed. A member that enrolled itself
on the primary just before the failover is a member of the standby. Run through ./run."""
import json
import os
import re
import time

import pytest

from standby import API_PORT, FLOATING, Member, Pair, wait_for


@pytest.fixture(scope="module")
def pair():
    p = Pair()
    try:
        p.setup()
        yield p
    finally:
        p.close()


def enrol_by_invitation(pair, name, ip):
    """A venue invited on the primary redeems its invitation through the pair's API at the
    floating address; the apply unit's command brings it in, and the copy unit's sends it."""
    a = pair.a
    api = f"http://{FLOATING}:{API_PORT}"
    invited = a.corvane("invite", "venue", name, "--location", "Late Yard", "--guard", "citymesh",
                        "--api-url", api).stdout
    curl = re.search(r"^  (curl .*)$", invited, re.M).group(1)
    member = Member(pair, name, ip)
    member.private_key = member.run("wg", "genkey").stdout.strip()
    public = member.run("wg", "pubkey", input=member.private_key + "\n").stdout.strip()
    answer = member.run("env", f"PUBLIC_KEY={public}", "bash", "-c", curl).stdout
    token = json.loads(answer)["token"]
    config = member.run("curl", "-sf", f"{api}/api/v1/register/{token}/config").stdout
    a.corvane("apply")
    a.standby("push")
    member.up(config)
    pair.members.append(member)
    return member


def failover(pair, label, fail, restore):
    """Fails the primary, waits for every member to come back through the standby, restores the
    primary and waits for them to come back through it; prints and returns both gaps."""
    a, b = pair.a, pair.b
    assert pair.primary_and_standby() is a
    for m in pair.members:
        assert m.hub_endpoint() == f"{FLOATING}:51820"
    # The endpoints the standby will hand over: what the copy unit sent last.
    a.standby("push")

    fail()
    failed = time.time()
    wait_for("the standby's takeover", lambda: b.role() == "primary", seconds=30)
    # Replies from here on come through the standby: the primary is gone.
    pair.resumed(time.time())
    away = {m.name: m.gap(failed) for m in pair.members}
    assert b.role() == "primary" and b.has_wg0() and b.holds_floating()
    # The handshakes came from the floating address: no member took the standby's own.
    for m in pair.members:
        assert m.hub_endpoint() == f"{FLOATING}:51820", m.name
    status = b.corvane("status").stdout
    assert status.startswith("Standby pair: this host is the primary (since "), status
    assert all(f"\n{m.name} " in status for m in pair.members), status
    b_health = b.run("curl", "-sf", f"http://127.0.0.1:{API_PORT}/api/v1/health", check=False)
    assert b_health.returncode == 0, "the standby runs the API once it is the primary"

    # The standby, now primary, keeps the returning host's copy current before it takes over.
    start = time.time()
    restore()
    b.standby("push")
    # The standby serves on through the preempt delay; the gap comes when the primary takes
    # the address back.
    wait_for("the primary's takeover", lambda: a.role() == "primary", seconds=30)
    wait_for("the backup's release", lambda: b.role() == "backup" and not b.has_wg0())
    # With the backup's wg0 gone, replies come through the primary alone.
    pair.resumed(time.time())
    back = {m.name: m.gap(start) for m in pair.members}
    assert a.role() == "primary" and a.has_wg0() and a.holds_floating()
    assert b.run("curl", "-sf", f"http://127.0.0.1:{API_PORT}/api/v1/health",
                 check=False).returncode != 0, "the backup stopped its API"
    for m in pair.members:
        assert m.hub_endpoint() == f"{FLOATING}:51820", m.name
    print(f"\n{label}: failover gaps " + ", ".join(f"{k} {v:.2f} s" for k, v in away.items()) +
          "; failback gaps " + ", ".join(f"{k} {v:.2f} s" for k, v in back.items()))
    return away, back


def test_the_standby_takes_over_when_the_primary_is_killed_and_gives_back(pair):
    a, b = pair.a, pair.b
    late = enrol_by_invitation(pair, "late", "192.0.2.13")
    # Copied at once: the member the primary just took in is in the standby's inventory.
    assert "- name: late\n" in open(os.path.join(b.state, "mesh.yaml")).read()
    assert late.reaches_hub()
    for m in pair.members:
        m.start_pinging()
    time.sleep(0.5)

    def restart():
        # As after a reboot: no floating address, and the daemons started afresh.
        a.run("ip", "addr", "del", f"{FLOATING}/32", "dev", "eth0", check=False)
        a.start_sshd()
        a.start_keepalived()

    failover(pair, "primary killed", a.kill, restart)
    status = b.corvane("status").stdout
    assert status.startswith("Standby pair: this host is the backup (since "), status
    assert status.count("\n") == 1


def test_the_standby_takes_over_when_the_primary_link_is_cut(pair):
    a = pair.a
    failover(pair, "link cut", lambda: pair.cut(a), lambda: pair.cut(a, up=True))


def test_apply_is_refused_on_the_backup_and_older_files_are_not_taken_over(pair):
    a, b = pair.a, pair.b
    refused = b.corvane("apply", check=False)
    assert refused.returncode == 1
    assert refused.stderr.startswith("Error: this host is the backup of a standby pair"), refused.stderr
    assert not b.has_wg0()
    # The standby's inventory goes back in time: it will not be brought up, and keepalived
    # hears so from the check.
    mesh = os.path.join(b.state, "mesh.yaml")
    before = open(mesh).read()
    b.corvane("hub", "standby", "takeover")  # the standby's own apply of the current files
    b.corvane("hub", "standby", "release")
    os.utime(mesh, (1, 1))
    check = b.standby("check", check=False)
    assert check.returncode != 0
    took = b.corvane("hub", "standby", "takeover", check=False)
    assert took.returncode == 1
    assert "refusing to take over: mesh.yaml (modified " in took.stderr, took.stderr
    assert "the files are kept as they are" in took.stderr
    assert not b.has_wg0() and open(mesh).read() == before
    assert b.corvane("status").stdout.startswith("Standby pair: this host is in fault (since ")
    os.utime(mesh)
    assert b.standby("check", check=False).returncode == 0


def test_the_copy_key_only_writes_into_the_inventory_directory(pair):
    """The other host's key, taken with the shipped authorized_keys line: it writes files into
    /var/lib/corvane, and neither runs a command, reads, deletes nor leaves a link there."""
    a, b = pair.a, pair.b
    ssh = (f"ssh -i {a.dir}/keys/id_ed25519 -o IdentitiesOnly=yes -o BatchMode=yes "
           f"-o UserKnownHostsFile={a.dir}/keys/known_hosts -o StrictHostKeyChecking=yes")
    peer = f"root@{b.ip}"
    files = sorted(os.listdir(b.state))
    work = os.path.join(a.dir, "copy-key")
    os.makedirs(os.path.join(work, "empty"))
    os.symlink("/etc", os.path.join(work, "out"))
    with open(os.path.join(work, "note"), "w") as f:
        f.write("written\n")
    attempts = {
        "a command": [*ssh.split(), peer, "cat /etc/hostname"],
        "reading": ["rsync", "-e", ssh, f"{peer}:mesh.yaml", work],
        "deleting": ["rsync", "-r", "--delete", "-e", ssh, f"{work}/empty/", f"{peer}:"],
    }
    for what, command in attempts.items():
        r = a.run(*command, check=False)
        assert r.returncode != 0, f"{what}: {r.stdout}{r.stderr}"
    assert sorted(os.listdir(b.state)) == files
    assert not os.path.exists(os.path.join(work, "mesh.yaml"))
    # What the job does, a file written, goes through; a link arrives harmless.
    a.run("rsync", "--links", "-e", ssh, f"{work}/note", f"{work}/out", f"{peer}:")
    assert open(os.path.join(b.state, "note")).read() == "written\n"
    assert os.readlink(os.path.join(b.state, "out")) != "/etc"
    os.remove(os.path.join(b.state, "note"))
    os.remove(os.path.join(b.state, "out"))
