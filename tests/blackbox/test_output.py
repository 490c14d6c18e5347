"""Machine-readable output: --output/-o on the lists, requests list, status (JSON and Prometheus
metrics, with a stand-in `wg` whose dump holds what a real interface cannot), apply --dry-run
where it cannot touch anything, the metrics unit's write, and the completions of the flag."""
import json
import os
import re
import shutil
import subprocess

import pytest

from conftest import BIN, member_key
from test_command_tree import complete_bash

HERE = os.path.dirname(os.path.abspath(__file__))
KEY_N = "bm9ydGhub3J0aG5vcnRobm9ydGhub3J0aG5vcnRobm8="
KEY_Q = "cXVlbm5ldDUwcXVlbm5ldDUwcXVlbm5ldDUwcXVlbm4="
KEY_B = "YnJpbWxldDdicmltbGV0N2JyaW1sZXQ3YnJpbWxldDc="
KEY_O = "b2RkLW9kZC1vZGQtb2RkLW9kZC1vZGQtb2RkLW9kZC0="
ODD = 'Quay "7" \\ Zürich'

INVENTORY = f"""hub:
    address: 10.10.0.1/24
    listen_port: 51820
    endpoint: 203.0.113.10
    private_key_file: {{keyfile}}
    public_key: HUBpubHUBpubHUBpubHUBpubHUBpubHUBpubHUBpubA=
venues:
    - name: north
      location: North Quay
      address: 10.10.1.1/32
      lan: 10.0.1.0/24
      public_key: {KEY_N}
      guard_type: omada
    - name: "{ODD.replace(chr(92), chr(92) * 2).replace('"', chr(92) + '"')}"
      location: "line\\nbreak"
      address: 10.10.2.1/32
      lan: 10.0.2.0/24
      public_key: {KEY_O}
      guard_type: citymesh
quennet:
    - id: "50"
      address: 10.10.50.1/32
      lan: 10.0.50.0/24
      public_key: {KEY_Q}
brimlet:
    - id: "7"
      address: 10.10.100.7/32
      public_key: {KEY_B}
"""


@pytest.fixture
def inv(net):
    net.mesh.write_text(INVENTORY.format(keyfile=net.mesh.parent / "hub.key"))
    return net


def test_lists_as_json_golden(inv):
    venues = inv.run("venue", "list", "-o", "json")
    assert (venues.returncode, venues.stderr) == (0, "")
    assert venues.stdout == """[
  {
    "name": "north",
    "location": "North Quay",
    "address": "10.10.1.1/32",
    "lan": "10.0.1.0/24",
    "public_key": "bm9ydGhub3J0aG5vcnRobm9ydGhub3J0aG5vcnRobm8=",
    "guard_type": "omada"
  },
  {
    "name": "Quay \\"7\\" \\\\ Zürich",
    "location": "line\\nbreak",
    "address": "10.10.2.1/32",
    "lan": "10.0.2.0/24",
    "public_key": "b2RkLW9kZC1vZGQtb2RkLW9kZC1vZGQtb2RkLW9kZC0=",
    "guard_type": "citymesh"
  }
]
"""
    assert json.loads(venues.stdout)[1]["name"] == ODD
    assert json.loads(inv.run("quennet", "list", "--output=json").stdout) == [
        {"id": "50", "address": "10.10.50.1/32", "lan": "10.0.50.0/24", "public_key": KEY_Q}]
    assert json.loads(inv.run("brimlet", "list", "-ojson").stdout) == [
        {"id": "7", "address": "10.10.100.7/32", "public_key": KEY_B}]


def test_empty_lists_are_empty_arrays(net):
    for kind in ("venue", "quennet", "brimlet"):
        assert net.run(kind, "list", "-o", "json").stdout == "[]\n"
    assert net.run("requests", "list", "--all", "-o", "json").stdout == "[]\n"


@pytest.mark.parametrize("args", [["venue", "list"], ["quennet", "list"], ["brimlet", "list"],
                                  ["requests", "list"], ["requests", "list", "--all"]])
def test_table_is_the_default_and_unchanged(inv, args):
    plain = inv.run(*args)
    assert plain.returncode == 0
    assert inv.run(*args, "-o", "table").stdout == plain.stdout
    assert inv.run(*args, "--output", "table").stdout == plain.stdout
    assert not plain.stdout.startswith("[")


@pytest.mark.parametrize("args,accepted", [
    (["venue", "list"], "table or json"),
    (["requests", "list", "--all"], "table or json"),
    (["requests", "show", "req-00000001"], "table or json"),
    (["status"], "table, json or prometheus"),
    (["hub", "status"], "table, json or prometheus"),
    (["apply", "--dry-run"], "table or json"),
])
def test_unknown_output_value_lists_the_accepted_ones(inv, args, accepted):
    for flag in (["-o", "yaml"], ["--output=yaml"]):
        r = inv.run(*args, *flag)
        assert r.returncode == 1
        assert r.stdout == ""
        lines = r.stderr.split("\n")
        assert lines[0] == f'Error: invalid argument "yaml" for "-o, --output" flag: must be {accepted}'
        command = " ".join(a for a in args if a[0] != "-").replace("req-00000001", "<id>")
        assert lines[1:3] == ["Usage:", f"  corvane {command} [flags]"]
    r = inv.run(*args, "-o")
    assert r.stderr.startswith("Error: flag needs an argument: 'o' in -o\n")


def test_output_json_of_apply_needs_dry_run(inv):
    r = inv.run("apply", "-o", "json")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith("Error: --output json needs --dry-run\nUsage:\n  corvane apply [flags]\n")


def test_help_shows_the_short_forms_and_other_commands_keep_theirs(corvane):
    out = corvane.run("status", "--help").stdout
    assert "  -o, --output string   output format: table, json or prometheus (default \"table\")\n" in out
    out = corvane.run("hub", "apply", "--help").stdout
    assert "      --dry-run         print what the apply would change, and change nothing\n" in out
    assert "  -o, --output string   output format of --dry-run: table or json (default \"table\")\n" in out
    assert "-o," not in corvane.run("venue", "add", "--help").stdout


def test_requests_list_as_json(net):
    from test_requests import KEY, request, write_requests
    write_requests(net,
                   request("req-00000001", "venue", "harbour-north", status="approved",
                           subnet="192.168.40.0/24"),
                   request("req-00000002", "brimlet", "b-17",
                           created="2026-02-12T23:59:59.999999999-05:30"))
    pending = json.loads(net.run("requests", "list", "-o", "json", env={"TZ": "Asia/Tokyo"}).stdout)
    assert pending == [{
        "id": "req-00000002", "peer_type": "brimlet", "name": "b-17", "location": None,
        "guard_type": None, "subnet": None, "public_key": KEY, "status": "pending",
        "created_at": "2026-02-12T23:59:59.999999999-05:30", "resolved_at": None,
        "source_address": None}]
    every = json.loads(net.run("requests", "list", "--all", "--output", "json").stdout)
    assert [r["id"] for r in every] == ["req-00000001", "req-00000002"]
    assert every[0]["subnet"] == "192.168.40.0/24"
    assert every[0]["location"] == "Harbour North"
    assert every[0]["resolved_at"] == "2026-02-11T17:02:05.9+01:00"
    # The token's digest stays in the file.
    assert all("token" not in r for r in every)


def test_requests_show_as_json(net):
    from test_requests import KEY, request, write_requests
    write_requests(net,
                   request("req-00000001", "venue", "harbour", subnet="192.168.40.0/24"),
                   request("req-00000002", "venue", "mill-2", subnet="10.0.1.0/24"),
                   request("req-00000003", "brimlet", "7", status="denied"))
    net.mesh.write_text(net.mesh.read_text().replace(
        "venues: []\n", "venues:\n    - name: mill\n      location: x\n      address: 10.10.1.1/32\n"
        "      lan: 10.0.1.0/24\n      public_key: K\n      guard_type: omada\n"))
    r = net.run("requests", "show", "req-00000001", "-o", "json")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.startswith("{\n") and r.stdout.endswith("}\n")
    assert json.loads(r.stdout) == {
        "id": "req-00000001", "peer_type": "venue", "name": "harbour", "location": "Harbour North",
        "guard_type": "omada", "subnet": "192.168.40.0/24", "public_key": KEY,
        "status": "pending", "created_at": "2026-02-11T16:49:37.52+01:00", "resolved_at": None,
        "source_address": None, "approvable": True, "refusal": None, "subnet_refusal": None}
    clash = json.loads(net.run("requests", "show", "--output=json", "req-00000002").stdout)
    assert clash["approvable"] is False
    assert "10.0.1.0/24" in clash["refusal"]
    table = net.run("requests", "show", "req-00000002").stdout
    assert table.splitlines()[-1] == "Approval:    would be refused: " + clash["refusal"]
    denied = json.loads(net.run("requests", "show", "req-00000003", "-ojson").stdout)
    assert (denied["status"], denied["approvable"], denied["refusal"]) == ("denied", None, None)
    assert denied["resolved_at"] == "2026-02-11T17:02:05.9+01:00"
    r = net.run("requests", "show", "req-00000009", "-o", "json")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith('Error: request "req-00000009" not found\n')


# A stand-in `wg`: the human report and the dump from files, anything else fails.
FAKE_WG = """#!/bin/sh
case "$*" in
  "show wg0") cat "$WG_SHOW" ;;
  "show wg0 dump") cat "$WG_DUMP" ;;
  *) exit 1 ;;
esac
"""

DUMP = (f"SECRETprivatekey=\tHUBpub=\t51820\toff\n"
        f"{KEY_N}\t(none)\t192.0.2.11:51820\t10.10.1.1/32,10.0.1.0/24\t{{recent}}\t1596\t3428\t25\n"
        f"{KEY_Q}\t(none)\t(none)\t10.10.50.1/32,10.0.50.0/24\t0\t0\t0\toff\n"
        "c3RyYW5nZXI=\t(none)\t198.51.100.4:1234\t(none)\t1000\t18446744073709551615\t20\toff\n")


@pytest.fixture
def fake_wg(inv, tmp_path):
    bindir = tmp_path / "fakebin"
    bindir.mkdir()
    wg = bindir / "wg"
    wg.write_text(FAKE_WG)
    wg.chmod(0o755)
    inv.dump = tmp_path / "dump"
    inv.show = tmp_path / "show"
    import time
    inv.dump.write_text(DUMP.format(recent=int(time.time()) - 5))
    inv.show.write_text(f"interface: wg0\n\npeer: {KEY_N}\n  transfer: 1 KiB received, 2 KiB sent\n")
    inv.env.update(PATH=f"{bindir}:{inv.env['PATH']}", WG_DUMP=str(inv.dump), WG_SHOW=str(inv.show))
    return inv


def test_status_json_from_the_dump(fake_wg):
    r = fake_wg.run("status", "-o", "json")
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    assert r.stdout.endswith("]\n")
    north, q, stranger = json.loads(r.stdout)
    assert north["name"] == "north" and north["type"] == "venue"
    assert north["public_key"] == KEY_N
    assert north["allowed_ips"] == ["10.10.1.1/32", "10.0.1.0/24"]
    assert (north["received_bytes"], north["sent_bytes"]) == (1596, 3428)
    assert north["online"] is True and 0 <= north["seconds_since_handshake"] <= 60
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)", north["latest_handshake"])
    assert (q["latest_handshake"], q["seconds_since_handshake"], q["online"]) == (None, None, False)
    assert q["endpoint"] is None
    assert stranger["type"] == "unknown" and stranger["name"] is None
    assert stranger["received_bytes"] == 18446744073709551615
    assert stranger["online"] is False
    # The private key of the interface line never comes out.
    assert "SECRET" not in r.stdout
    # The table keeps its own source, the human report.
    table = fake_wg.run("hub", "status")
    assert table.stdout.splitlines()[1].endswith("1 KiB received / 2 KiB sent")


def promtool():
    path = shutil.which("promtool")
    if path is None:
        pytest.skip("promtool is not installed (Debian package prometheus)")
    return path


def test_status_metrics_pass_promtool(fake_wg):
    from test_requests import request, write_requests
    write_requests(fake_wg, request("req-00000001", "venue", "v1"),
                   request("req-00000002", "venue", "v2", status="denied"))
    # A name with every character the format escapes, on a matched peer.
    fake_wg.mesh.write_text(fake_wg.mesh.read_text().replace(
        "name: north", 'name: "no\\"rth \\\\ Zürich\\nline"'))
    r = fake_wg.run("status", "--output", "prometheus")
    assert (r.returncode, r.stderr) == (0, "")
    assert ('wireguard_received_bytes_total{interface="wg0",public_key="' + KEY_N +
            '",allowed_ips="10.10.1.1/32,10.0.1.0/24",name="no\\"rth \\\\ Zürich\\nline",'
            'type="venue"} 1596\n') in r.stdout
    assert "\ncorvane_requests_pending 1\n" in r.stdout
    assert 'corvane_members{type="venue"} 2\n' in r.stdout
    assert 'corvane_members{type="brimlet"} 1\n' in r.stdout
    check = subprocess.run([promtool(), "check", "metrics"], input=r.stdout, capture_output=True,
                           text=True)
    assert check.returncode == 0, check.stdout + check.stderr


def test_readme_alert_rules_pass_promtool(tmp_path):
    readme = open(os.path.join(HERE, "../../README.md")).read()
    rules = tmp_path / "rules.yml"
    rules.write_text(re.search(r"```yaml\n(groups:.*?)```", readme, re.S).group(1))
    check = subprocess.run([promtool(), "check", "rules", str(rules)], capture_output=True,
                           text=True)
    assert check.returncode == 0, check.stdout + check.stderr
    assert "SUCCESS: 2 rules found" in check.stdout


@pytest.mark.parametrize("dump,message", [
    ("", "reading wg show dump: no interface line"),
    ("garbage\n", "reading wg show dump: line 1: 1 tab-separated fields instead of the 4 of the "
                  "interface line"),
    ("k\tp\t1\toff\nx\ty\n", "reading wg show dump: line 2: 2 tab-separated fields instead of the "
                             "8 of a peer line"),
    ("k\tp\t1\toff\n" + "\t" * 7 + "\n", "reading wg show dump: line 2: the latest handshake is "
                                         "not a number"),
])
@pytest.mark.parametrize("fmt", ["json", "prometheus"])
def test_malformed_dump_is_an_error_not_a_crash(fake_wg, dump, message, fmt):
    fake_wg.dump.write_bytes(dump.encode())
    r = fake_wg.run("status", "-o", fmt)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith(f"Error: {message}\nUsage:\n")


def test_failing_wg_is_reported(fake_wg):
    fake_wg.env["WG_DUMP"] = "/nonexistent"
    r = fake_wg.run("status", "-o", "json")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith(
        "Error: wg show: exit status 1: cat: /nonexistent: No such file or directory\n")


def unit_command():
    text = open(os.path.join(HERE, "../../packaging/corvane-metrics.service.in")).read()
    line = re.search(r"^ExecStart=/bin/sh -c '(.*)'$", text, re.M).group(1)
    assert re.search(r"^WorkingDirectory=/var/lib/prometheus/node-exporter$", text, re.M)
    return line.replace("@bindir@/corvane", BIN)


def test_metrics_unit_replaces_the_file_whole_or_not_at_all(fake_wg, tmp_path):
    textfiles = tmp_path / "node-exporter"
    textfiles.mkdir()
    run = lambda: subprocess.run(["/bin/sh", "-c", unit_command()], cwd=textfiles,
                                 env=fake_wg.env, capture_output=True, text=True)
    r = run()
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(textfiles)) == ["corvane.prom"]
    first = (textfiles / "corvane.prom").read_text()
    assert first.startswith("# HELP wireguard_sent_bytes_total ")
    # A failing run leaves the last good file and no temporary one.
    fake_wg.dump.write_text("broken\n")
    r = run()
    assert r.returncode == 1
    assert "Error: reading wg show dump" in r.stderr
    assert sorted(os.listdir(textfiles)) == ["corvane.prom"]
    assert (textfiles / "corvane.prom").read_text() == first


@pytest.mark.parametrize("words,cword,expected", [
    (["corvane", "status", "-o", ""], 3, ["json", "prometheus", "table"]),
    (["corvane", "venue", "list", "--output", "j"], 4, ["json"]),
    (["corvane", "apply", "--"], 2, ["--dry-run", "--help", "--mesh", "--output"]),
    (["corvane", "requests", "list", "-"], 3, ["--all", "--help", "--mesh", "--output", "-o"]),
])
def test_completion_offers_the_flag_and_its_values(words, cword, expected):
    assert complete_bash(words, cword) == expected


# `apply --dry-run` where nothing may change: a new network namespace without wg0 and an empty
# tmpfs over /etc/wireguard, real `ip` and `wg`. Afterwards: what the tmpfs holds, whether wg0
# exists.
ISOLATE = r"""
mount -t tmpfs -o mode=0700 tmpfs /etc/wireguard
mount -t tmpfs tmpfs /run
"$@"
rc=$?
echo "etc: $(ls -A /etc/wireguard | tr '\n' ' ')" >&2
ip link show wg0 >/dev/null 2>&1 && echo "wg0 exists" >&2
exit $rc
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces")
@pytest.mark.parametrize("command", [["apply"], ["hub", "apply"]])
def test_dry_run_without_wg0_plans_a_bring_up_and_changes_nothing(inv, command):
    (inv.mesh.parent / "hub.key").write_text("oBnVPPlhVoFjRrYbxyL9HzBUlo4y7S7rtKVkLOmMK24=\n")
    # A line break in a location would be refused before any plan is made.
    inv.mesh.write_text(inv.mesh.read_text().replace('"line\\nbreak"', "Odd Corner"))
    def isolated(*args):
        return subprocess.run(["unshare", "--net", "--mount", "sh", "-c", ISOLATE, "isolate", BIN,
                               *args], capture_output=True, text=True, env=inv.env, timeout=60)
    r = isolated(*command, "--dry-run")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(
        "wg0 does not exist: apply would write /etc/wireguard/wg0.conf and bring wg0 up with "
        "`wg-quick up wg0` (address 10.10.0.1/24, listen port 51820).\nPeers to add (4):\n")
    assert re.search(r"^  quennet  quennet-50 +10.10.50.1/32, 10.0.50.0/24$", r.stdout, re.M)
    assert r.stderr == "etc: \n"  # nothing written, no wg0
    plan = json.loads(isolated(*command, "--dry-run", "-o", "json").stdout)
    assert (plan["action"], plan["changes"]) == ("up", True)
    assert [p["name"] for p in plan["peers_added"]] == ["north", ODD, "quennet-50", "brimlet-7"]
    assert plan["routes_added"] == ["10.10.1.1/32", "10.0.1.0/24", "10.10.2.1/32", "10.0.2.0/24",
                                    "10.10.50.1/32", "10.0.50.0/24", "10.10.100.7/32"]
    # Without the hub key the plan cannot be made: the usual error, exit status 1.
    (inv.mesh.parent / "hub.key").unlink()
    r = isolated(*command, "--dry-run")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith("Error: reading hub private key: open ")


# Values that no field rule refuses (they hold no C0 control) but that would steer a terminal: a
# C1 control (CSI) and a bidirectional override, as a registrant's name or a hand edit may bring
# them. Every list, report and plan shows them escaped; the "(disabled)" mark stays outside.
STEER = "Quay\u202e\u009b2J"
STEER_SHOWN = '"Quay\\u202e\\u009b2J"'


def test_values_that_would_steer_the_terminal_are_shown_escaped(fake_wg):
    net = fake_wg
    (net.mesh.parent / "hub.key").write_text("oBnVPPlhVoFjRrYbxyL9HzBUlo4y7S7rtKVkLOmMK24=\n")
    net.mesh.write_text(net.mesh.read_text()
                        .replace("name: north\n      location: North Quay\n",
                                 f"name: {json.dumps(STEER)}\n      location: {json.dumps(STEER)}\n")
                        .replace('"line\\nbreak"', "Odd Corner"))
    outputs = []

    def run(*args):
        r = net.run(*args)
        assert r.returncode == 0, r.stderr
        outputs.append(r.stdout + r.stderr)
        return r.stdout

    assert re.search(rf"^{re.escape(STEER_SHOWN)} +{re.escape(STEER_SHOWN)} +10\.10\.1\.1/32 ",
                     run("venue", "list"), re.M)
    assert re.search(rf"^{re.escape(STEER_SHOWN)} +venue ", run("status"), re.M)
    assert f"  Name: {STEER_SHOWN}\n  Location: {STEER_SHOWN}\n" in run(
        "venue", "set", STEER, "--guard", "citymesh")
    assert f"  Name: {STEER_SHOWN}\n" in run("venue", "rekey", STEER, "--public-key",
                                               member_key("venue", STEER))
    if os.geteuid() == 0:
        r = subprocess.run(["unshare", "--net", "--mount", "sh", "-c", ISOLATE, "isolate", BIN,
                            "apply", "--dry-run"], capture_output=True, text=True, env=net.env,
                           timeout=60)
        assert r.returncode == 0, r.stderr
        assert re.search(rf"^  venue +{re.escape(STEER_SHOWN)} +10\.10\.1\.1/32", r.stdout, re.M)
        outputs.append(r.stdout + r.stderr)
    run("venue", "disable", STEER)
    assert re.search(rf"^{re.escape(STEER_SHOWN)} \(disabled\) +{re.escape(STEER_SHOWN)} ",
                     run("venue", "list"), re.M)
    for out in outputs:
        assert not any(c in out for c in "\x1b\x9b\u202e"), out
