"""The request review commands: list, approve (with --auto-apply), deny and delete, and the ids
that shell completion offers them, run against hand-written inventories and request files."""
import datetime
import hashlib
import json
import os

import pytest
import yaml

from conftest import complete, member_key, quiet_host

KEY = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA="


def request(rid, peer_type, name, status="pending", subnet="", created="2026-02-11T16:49:37.52+01:00",
            source=""):
    text = (f"    - id: {rid}\n      token: {hashlib.sha256(rid.encode()).hexdigest()}\n"
            f"      peer_type: {peer_type}\n      name: \"{name}\"\n")
    if peer_type == "venue":
        text += "      location: Harbour North\n      guard_type: omada\n"
    if subnet:
        text += f"      subnet: {subnet}\n"
    text += f"      public_key: {KEY}\n      status: {status}\n      created_at: {created}\n"
    if status != "pending":
        text += "      resolved_at: 2026-02-11T17:02:05.9+01:00\n"
    if source:
        text += f"      source_address: {source}\n"
    return text


def write_requests(net, *reqs):
    net.requests.write_text("requests:\n" + "".join(reqs))


def snapshot(net):
    return (net.mesh.read_bytes(), net.requests.read_bytes() if net.requests.exists() else None)


def error_line(r):
    assert r.returncode == 1
    return r.stderr.split("\n")[0]


def test_list_without_a_file(net):
    r = net.run("requests", "list")
    assert (r.returncode, r.stdout, r.stderr) == (0, "No pending requests.\n", "")
    assert net.run("requests", "list", "--all").stdout == "No requests.\n"
    assert not net.requests.exists()


@pytest.mark.parametrize("tz", ["UTC", "Asia/Tokyo", "America/New_York"])
def test_list_pending_and_all_in_the_stored_offset(net, tz):
    write_requests(net,
                   request("req-00000001", "venue", "harbour-north", status="approved"),
                   request("req-00000002", "brimlet", "b-17", created="2026-02-12T09:15:00+01:00"),
                   request("req-00000003", "quennet", "55", status="denied",
                           created="2026-02-12T23:59:59.999999999-05:30"))
    r = net.run("requests", "list", env={"TZ": tz})
    assert r.returncode == 0, r.stderr
    assert r.stdout == (
        "ID            TYPE     NAME  STATUS   PUBLIC KEY       CREATED\n"
        "req-00000002  brimlet  b-17  pending  BBBBBBBBBBBB...  2026-02-12 09:15\n")
    r = net.run("requests", "list", "--all", env={"TZ": tz})
    assert r.stdout == (
        "ID            TYPE     NAME           STATUS    PUBLIC KEY       CREATED\n"
        "req-00000001  venue    harbour-north  approved  BBBBBBBBBBBB...  2026-02-11 16:49\n"
        "req-00000002  brimlet  b-17           pending   BBBBBBBBBBBB...  2026-02-12 09:15\n"
        "req-00000003  quennet  55             denied    BBBBBBBBBBBB...  2026-02-12 23:59\n")
    net.requests.write_text(request("req-00000001", "venue", "x", status="approved").join(
        ["requests:\n", ""]))
    assert net.run("requests", "list").stdout == "No pending requests.\n"


@pytest.mark.parametrize("peer_type,name,subnet,line,member", [
    ("venue", "harbour-north", "", 'Venue "harbour-north" added (address: 10.10.1.1/32)',
     {"name": "harbour-north", "location": "Harbour North", "address": "10.10.1.1/32",
      "lan": "10.0.1.0/24", "public_key": KEY, "guard_type": "omada"}),
    ("venue", "old-mill", "192.168.40.0/24", 'Venue "old-mill" added (address: 10.10.1.1/32)',
     {"name": "old-mill", "location": "Harbour North", "address": "10.10.1.1/32",
      "lan": "192.168.40.0/24", "public_key": KEY, "guard_type": "omada"}),
    ("quennet", "55", "", 'Quennet "55" added (address: 10.10.55.1/32)',
     {"id": "55", "address": "10.10.55.1/32", "lan": "10.0.55.0/24", "public_key": KEY}),
    ("brimlet", "7", "", 'Tarnel Brimlet "7" added (address: 10.10.100.7/32)',
     {"id": "7", "address": "10.10.100.7/32", "public_key": KEY}),
])
def test_approve_adds_the_member_with_the_registrants_key(net, peer_type, name, subnet, line,
                                                          member):
    write_requests(net, request("req-0000000a", "brimlet", "other"),
                   request("req-0000000b", peer_type, name, subnet=subnet))
    r = net.run("requests", "approve", "req-0000000b")
    assert r.returncode == 0, r.stderr
    assert r.stdout == line + "\nRequest req-0000000b approved.\n"
    inventory = yaml.safe_load(net.mesh.read_text())
    key = {"venue": "venues"}.get(peer_type, peer_type)
    assert inventory[key] == [member]
    stored = yaml.safe_load(net.requests.read_text())["requests"]
    assert [q["id"] for q in stored] == ["req-0000000a", "req-0000000b"]
    assert stored[1]["status"] == "approved" and "resolved_at" in stored[1]
    assert stored[0]["status"] == "pending" and "resolved_at" not in stored[0]
    assert os.stat(net.requests).st_mode & 0o777 == 0o600


def test_approve_failures_change_nothing(net):
    write_requests(net, request("req-00000001", "venue", "harbour", status="approved"),
                   request("req-00000002", "venue", "mill"),
                   request("req-00000003", "router", "r1"),
                   request("req-00000004", "venue", "mill-2", subnet="10.0.1.128/25"),
                   request("req-00000005", "venue", "everywhere", subnet="0.0.0.0/0"))
    net.mesh.write_text(net.mesh.read_text().replace(
        "venues: []\n", "venues:\n    - name: mill\n      location: x\n      address: 10.10.1.1/32\n"
        "      lan: 10.0.1.0/24\n      public_key: K\n      guard_type: omada\n"))
    before = snapshot(net)
    cases = [
        ("req-00000001", 'request "req-00000001" is approved, not pending'),
        ("req-09999999", 'request "req-09999999" not found'),
        ("req-00000002", 'adding venue to mesh: venue "mill" already exists'),
        ("req-00000003", "unknown peer type: router"),
        ("req-00000004",
         'adding venue to mesh: LAN 10.0.1.128/25 overlaps the LAN of venue "mill" (10.0.1.0/24)'),
        ("req-00000005",
         "adding venue to mesh: LAN 0.0.0.0/0 is the whole internet, never a member's LAN"),
    ]
    for rid, message in cases:
        r = net.run("requests", "approve", rid)
        assert error_line(r) == "Error: " + message
        assert r.stdout == ""
        assert snapshot(net) == before


def test_show_every_field_and_whether_approval_would_pass(net):
    write_requests(net, request("req-00000001", "venue", "harbour", subnet="192.168.40.0/24"),
                   request("req-00000002", "venue", "mill-2", subnet="10.0.1.0/24"),
                   request("req-00000003", "brimlet", "7", status="denied"))
    net.mesh.write_text(net.mesh.read_text().replace(
        "venues: []\n", "venues:\n    - name: mill\n      location: x\n      address: 10.10.1.1/32\n"
        "      lan: 10.0.1.0/24\n      public_key: K\n      guard_type: omada\n"))
    before = snapshot(net)
    r = net.run("requests", "show", "req-00000001")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == (
        "ID:          req-00000001\n"
        "Type:        venue\n"
        "Name:        harbour\n"
        "Location:    Harbour North\n"
        "Guard type:  omada\n"
        "Subnet:      192.168.40.0/24\n"
        f"Public key:  {KEY}\n"
        "Status:      pending\n"
        "Created:     2026-02-11T16:49:37.52+01:00\n"
        "Resolved:    -\n"
        "Approval:    would pass the checks\n")
    r = net.run("requests", "show", "req-00000002")
    assert r.stdout.endswith(
        "Subnet:      10.0.1.0/24\n"
        f"Public key:  {KEY}\n"
        "Status:      pending\n"
        "Created:     2026-02-11T16:49:37.52+01:00\n"
        "Resolved:    -\n"
        "Approval:    would be refused: adding venue to mesh: LAN 10.0.1.0/24 overlaps the LAN of "
        'venue "mill" (10.0.1.0/24)\n')
    r = net.run("requests", "show", "req-00000003")
    assert r.stdout == (
        "ID:          req-00000003\n"
        "Type:        brimlet\n"
        "Name:        7\n"
        "Location:    -\n"
        "Guard type:  -\n"
        "Subnet:      -\n"
        f"Public key:  {KEY}\n"
        "Status:      denied\n"
        "Created:     2026-02-11T16:49:37.52+01:00\n"
        "Resolved:    2026-02-11T17:02:05.9+01:00\n")
    assert error_line(net.run("requests", "show", "req-09999999")) == \
        'Error: request "req-09999999" not found'
    assert error_line(net.run("requests", "show")) == "Error: accepts 1 arg(s), received 0"
    assert snapshot(net) == before


def test_show_marks_a_subnet_the_rules_refuse(net):
    """A registrant's subnet must be private and at most a /16; an approved one is judged as the
    LAN its venue holds, a public one the operator marked being meant."""
    write_requests(net, request("req-00000001", "venue", "resolver", subnet="8.8.8.0/24"),
                   request("req-00000002", "venue", "dns", subnet="8.8.4.0/24", status="approved"),
                   request("req-00000003", "venue", "old", subnet="9.9.9.0/24", status="approved"),
                   request("req-00000004", "venue", "wide", subnet="172.16.0.0/12"))
    member = ("    - name: {0}\n      location: x\n      address: 10.10.{1}.1/32\n"
              "      lan: {2}\n{3}      public_key: %s\n      guard_type: omada\n")
    net.mesh.write_text(net.mesh.read_text().replace("venues: []\n", "venues:\n" + "".join(
        (member % member_key("venue", name)).format(name, slot, lan, mark)
        for name, slot, lan, mark in (("dns", 1, "8.8.4.0/24", "      public_lan: true\n"),
                                      ("old", 2, "9.9.9.0/24", "")))))
    private = ("is not in a private range (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, "
               "100.64.0.0/10, fc00::/7)")
    for rid, subnet, mark in (
            ("req-00000001", "8.8.8.0/24", f" (refused: LAN 8.8.8.0/24 {private})"),
            ("req-00000002", "8.8.4.0/24", ""),
            ("req-00000003", "9.9.9.0/24",
             f" (refused: LAN 9.9.9.0/24 {private}; a public range needs --allow-public-lan)"),
            ("req-00000004", "172.16.0.0/12", " (refused: LAN 172.16.0.0/12 is wider than /16, "
                                              "the widest a registration may ask for)")):
        r = net.run("requests", "show", rid)
        assert f"\nSubnet:      {subnet}{mark}\n" in r.stdout, r.stdout
        shown = yaml.safe_load(net.run("requests", "show", rid, "-o", "json").stdout)
        assert shown["subnet_refusal"] == (mark[len(" (refused: "):-1] or None)
    # The approval says the same.
    assert error_line(net.run("requests", "approve", "req-00000001")) == \
        f"Error: adding venue to mesh: LAN 8.8.8.0/24 {private}"


def test_values_a_registrant_sent_never_reach_the_terminal_raw(net):
    """Escape sequences and bidirectional overrides in every field of a request and an
    invitation (written by hand: the API refuses control characters, not overrides) reach
    `requests list`, `requests show` and `invite list` escaped."""
    evil = "x\x1b[2J\x1b]0;owned\x07\u202eevil\u2066\x9b"
    fields = {"id": "req-" + evil, "token": "0" * 64, "peer_type": "venue" + evil,
              "name": evil, "location": evil, "guard_type": evil, "subnet": evil,
              "public_key": evil * 2, "status": "pending", "created_at": "2026-02-11T16:49:37+01:00"}
    # JSON strings are YAML's double-quoted scalars, escapes and all.
    net.requests.write_text("requests:\n    - " + "\n      ".join(
        f"{k}: {json.dumps(v)}" for k, v in fields.items()) + "\n")
    (net.mesh.parent / "invites.yaml").write_text(
        "invites:\n    - id: inv-0000000a\n      token: %s\n      peer_type: brimlet\n"
        "      name: %s\n      status: open\n      created_at: 2026-02-11T16:49:37+01:00\n"
        "      expires_at: 2999-01-01T00:00:00+01:00\n" % ("0" * 64, json.dumps(evil)))
    outputs = [net.run("requests", "list"), net.run("requests", "list", "--all"),
               net.run("requests", "show", fields["id"]), net.run("invite", "list")]
    for r in outputs:
        assert r.returncode == 0, r.stderr
        raw = [c for c in r.stdout if c in "\x1b\x07\x9b" or "\u202a" <= c <= "\u202e"
               or "\u2066" <= c <= "\u2069"]
        assert not raw, r.stdout
        assert '"x\\x1b[2J\\x1b]0;owned\\a\\u202eevil\\u2066\\u009b"' in r.stdout, r.stdout


def test_approve_auto_apply_without_a_hub_key_still_approves(net, tmp_path):
    quiet_host(net, tmp_path)
    write_requests(net, request("req-00000001", "brimlet", "7"))
    r = net.run("requests", "approve", "req-00000001", "--auto-apply")
    assert r.stdout == ('Tarnel Brimlet "7" added (address: 10.10.100.7/32)\n'
                        "Request req-00000001 approved.\n")
    assert error_line(r).startswith("Error: generating hub config: ")
    assert yaml.safe_load(net.requests.read_text())["requests"][0]["status"] == "approved"
    assert yaml.safe_load(net.mesh.read_text())["brimlet"][0]["id"] == "7"


def test_approve_auto_apply_refuses_an_inventory_whose_routes_clash(net, tmp_path):
    """What the apply would refuse refuses the approval too: the request stays pending and
    nothing is written."""
    quiet_host(net, tmp_path)
    write_requests(net, request("req-00000001", "brimlet", "7"))
    net.mesh.write_text(net.mesh.read_text().replace(
        "venues: []\n", "venues:\n    - name: c\n      location: x\n      address: 10.10.1.1/32\n"
        "      lan: ::/0\n      public_key: %s\n      guard_type: omada\n" % ("C" * 42 + "A=")))
    before = snapshot(net)
    r = net.run("requests", "approve", "req-00000001", "--auto-apply")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith(
        "Error: applying config: the inventory has problems:\n"
        "  venue \"c\": LAN ::/0 is the whole internet, never a member's LAN\nUsage:\n")
    assert snapshot(net) == before


def test_deny_and_delete(net):
    write_requests(net, *(request(f"req-0000000{i}", "brimlet", f"b{i}") for i in range(1, 4)))
    r = net.run("requests", "deny", "req-00000002")
    assert (r.returncode, r.stdout) == (0, "Request req-00000002 denied.\n")
    stored = yaml.safe_load(net.requests.read_text())["requests"]
    assert stored[1]["status"] == "denied" and "resolved_at" in stored[1]
    before = snapshot(net)
    assert error_line(net.run("requests", "deny", "req-00000002")) == \
        'Error: request "req-00000002" is denied, not pending'
    assert snapshot(net) == before

    r = net.run("requests", "delete", "req-00000002")
    assert (r.returncode, r.stdout) == (0, "Request req-00000002 deleted.\n")
    assert [q["id"] for q in yaml.safe_load(net.requests.read_text())["requests"]] == \
        ["req-00000001", "req-00000003"]
    for verb in ("delete", "deny", "approve"):
        assert error_line(net.run("requests", verb, "req-00000002")) == \
            'Error: request "req-00000002" not found'
    assert net.run("requests", "delete", "req-00000001").returncode == 0
    assert net.run("requests", "delete", "req-00000003").returncode == 0
    assert net.requests.read_text() == "requests: []\n"


def test_deny_many_at_once(net):
    now = datetime.datetime.now().astimezone()
    days = lambda n: (now - datetime.timedelta(days=n)).isoformat()
    write_requests(net,
                   request("req-00000001", "brimlet", "1", created=days(3), source="192.0.2.7"),
                   request("req-00000002", "brimlet", "2", created=days(1), source="192.0.2.8"),
                   request("req-00000003", "brimlet", "3", created=days(3), source="2001:db8::1"),
                   request("req-00000004", "brimlet", "4", created=days(3)),
                   request("req-00000005", "brimlet", "5", status="approved", source="192.0.2.9"))
    show = net.run("requests", "show", "req-00000001")
    assert show.stdout.splitlines()[-2] == "Source:      192.0.2.7"
    assert json.loads(net.run("requests", "show", "req-00000001", "-o", "json").stdout)[
        "source_address"] == "192.0.2.7"
    refusals = [
        (["deny"], "accepts 1 arg(s), received 0"),
        (["deny", "--all-pending", "req-00000001"], "--all-pending takes no request id"),
        (["deny", "--from", "192.0.2.0/24", "req-00000001"],
         "--from and --older-than select among --all-pending"),
        (["deny", "--all-pending", "--from", "192.0.2"],
         'invalid --from "192.0.2": not an IP address or CIDR range'),
        (["deny", "--all-pending", "--older-than", "2 days"],
         'invalid --older-than "2 days": use a whole number of minutes, hours or days, such as 7d'),
    ]
    before = snapshot(net)
    for args, message in refusals:
        assert error_line(net.run("requests", *args)) == "Error: " + message, args
    assert snapshot(net) == before

    statuses = lambda: [q["status"][0] for q in yaml.safe_load(net.requests.read_text())["requests"]]
    steps = [
        (["--from", "192.0.2.0/24", "--older-than", "2d"], "1 request denied.\n", "dpppa"),
        (["--older-than", "48h"], "2 requests denied.\n", "dpdda"),
        ([], "1 request denied.\n", "dddda"),
        ([], "0 requests denied.\n", "dddda"),
    ]
    for flags, out, after in steps:
        inode = os.stat(net.requests).st_ino
        r = net.run("requests", "deny", "--all-pending", *flags)
        assert (r.returncode, r.stdout, r.stderr) == (0, out, ""), flags
        assert "".join(statuses()) == after, flags
        # Nothing denied, nothing saved: the file is not even replaced.
        assert (os.stat(net.requests).st_ino == inode) == out.startswith("0 "), flags


def test_deny_of_a_request_whose_approval_was_cut_short(net):
    # An approval killed between its two saves: the member is in, the request still pending.
    net.mesh.write_text(net.mesh.read_text().replace(
        "brimlet: []\n", f"brimlet:\n    - id: \"31\"\n      address: 10.10.100.31/32\n"
        f"      public_key: {KEY}\n"))
    write_requests(net, request("req-00000001", "brimlet", "31"),
                   request("req-00000002", "brimlet", "32"))
    before = snapshot(net)
    refusal = ('Error: request "req-00000001" was cut short while being approved: brimlet "31" is '
               "in the inventory; deny with --remove-member to remove it too, or approve the "
               "request to complete it")
    for args in (["req-00000001"], ["--all-pending"]):
        assert error_line(net.run("requests", "deny", *args)) == refusal, args
        assert snapshot(net) == before
    r = net.run("requests", "deny", "--remove-member", "req-00000001")
    assert (r.returncode, r.stdout) == (
        0, 'Tarnel Brimlet "31" removed.\nRequest req-00000001 denied.\n'), r.stderr
    assert yaml.safe_load(net.mesh.read_text())["brimlet"] == []
    assert "10.10.100.31" not in net.run("export").stdout
    assert [q["status"] for q in yaml.safe_load(net.requests.read_text())["requests"]] == \
        ["denied", "pending"]


def test_a_broken_request_file_is_reported_and_kept(net):
    net.requests.write_text("requests:\n    - id: [\n")
    for args in (["list"], ["approve", "x"], ["deny", "x"], ["delete", "x"]):
        r = net.run("requests", *args)
        assert error_line(r).startswith("Error: parsing requests file: "), r.stderr
    assert net.requests.read_text() == "requests:\n    - id: [\n"


@pytest.mark.parametrize("shell", ["bash", "zsh", "fish"])
def test_completion_offers_the_request_ids(net, shell):
    assert complete(shell, ["corvane", "requests", "show", ""], net.env) == []  # no file yet
    write_requests(net, request("req-00000001", "brimlet", "b1"),
                   request("req-00000002", "brimlet", "b2", status="denied"))
    cases = [
        (["corvane", "requests", "approve", ""], ["req-00000001"]),
        (["corvane", "requests", "deny", ""], ["req-00000001"]),
        (["corvane", "requests", "show", ""], ["req-00000001", "req-00000002"]),
        (["corvane", "requests", "delete", ""], ["req-00000001", "req-00000002"]),
        (["corvane", "requests", "list", ""], []),
    ]
    for words, offered in cases:
        assert complete(shell, words, net.env) == offered, words
