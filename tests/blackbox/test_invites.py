"""One-time invitations: creating them on the command line (and every refusal, which leaves the
files as they were), listing and revoking; registering with one through the API, which takes the
member in at once or answers as to a wrong API token and writes nothing; the apply request that
`serve --auto-apply` leaves behind."""
import datetime
import hashlib
import json
import os
import re
import subprocess
import threading

import pytest
import requests
import yaml

from conftest import complete, member_key
from test_serve import TOKEN, Served

KEY = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA="


def token_of(iid):
    """The invitation token of a hand-written invitation: the digest of its id."""
    return hashlib.sha256(iid.encode()).hexdigest()


def invitation(iid, peer_type, name, status="open", expires="2999-01-01T00:00:00+01:00",
               subnet=""):
    """An invitation as invites.yaml holds it, with the digest of token_of(iid)."""
    text = (f"    - id: {iid}\n"
            f"      token: {hashlib.sha256(token_of(iid).encode()).hexdigest()}\n"
            f"      peer_type: {peer_type}\n      name: \"{name}\"\n")
    if peer_type == "venue":
        text += "      location: Harbour North\n      guard_type: omada\n"
    if subnet:
        text += f"      subnet: {subnet}\n"
    text += (f"      status: {status}\n      created_at: 2026-02-11T16:49:37.52+01:00\n"
             f"      expires_at: {expires}\n")
    if status != "open":
        text += "      resolved_at: 2026-02-11T17:02:05.9+01:00\n"
    return text


def write_invites(net, *invs):
    net.invites.write_text("invites:\n" + "".join(invs))


@pytest.fixture
def inv(net):
    net.invites = net.mesh.parent / "invites.yaml"
    return net


def files(net):
    return [p.read_bytes() if p.exists() else None for p in (net.mesh, net.requests, net.invites)]


def error_line(r):
    assert r.returncode == 1, r.stdout
    return r.stderr.split("\n")[0]


CREATED = re.compile(
    r"Invitation (inv-[0-9a-f]{8}) created for (\w+) \"(.*)\"\.\n"
    r"  Token:   ([0-9a-f]{64})\n"
    r"  Expires: (\S+)\n"
    r"(?:  Pin:     .*\n)?(?:  File:    .*\n)?\n"
    r"The token is shown only now\. The member registers with its WireGuard public key in "
    r"PUBLIC_KEY:\n"
    r"  (curl .*)\n"
    r"(?:On Windows, in PowerShell, with the public key in \$env:PUBLIC_KEY:\n"
    r"  (Invoke-RestMethod .*)\n)?"
    r"Or, on the member as root, with the invitation (?:file|from the standard output|below in a "
    r"file \(or pasted into `corvane join -`\)):\n"
    r"  corvane join (?P<join>\S+)\n(?:\n(?P<invitation># corvane invitation (?s:.*)))?\Z")


@pytest.mark.parametrize("args,peer_type,name,extra,lifetime", [
    (["venue", "harbour-north", "--location", "Harbour North", "--guard", "omada"], "venue",
     "harbour-north", {"location": "Harbour North", "guard_type": "omada"}, 24 * 3600),
    (["venue", "old-mill", "--location", "Old Mill", "--guard", "linuxvm", "--lan",
      "192.168.40.0/24", "--expires", "7d"], "venue", "old-mill",
     {"location": "Old Mill", "guard_type": "linuxvm", "subnet": "192.168.40.0/24"}, 7 * 86400),
    (["quennet", "55", "--expires", "90m"], "quennet", "55", {}, 90 * 60),
    (["brimlet", "7", "--expires=720h"], "brimlet", "7", {}, 30 * 86400),
])
def test_invite_keeps_only_the_digest_and_prints_the_registration(inv, args, peer_type, name,
                                                                   extra, lifetime):
    r = inv.run("invite", *args, env={"TZ": "Asia/Tokyo"})
    assert r.returncode == 0, r.stderr
    m = CREATED.match(r.stdout)
    assert m, r.stdout
    iid, kind, shown, token, expires, curl, powershell = m.groups()[:7]
    file_name = m.group("join")
    assert (kind, shown) == (peer_type, name)
    assert file_name == f"{peer_type}-{name}.invitation"
    # The invitation as the member's `corvane join` takes it, printed whole.
    printed = yaml.safe_load(m.group("invitation"))
    assert printed == {"corvane_invitation": 1, "id": iid, "api_url": "https://203.0.113.10:8443",
                       "peer_type": peer_type, "name": name, "expires_at": printed["expires_at"],
                       "token": token}
    assert printed["expires_at"].replace(microsecond=0) == \
        datetime.datetime.fromisoformat(expires)
    assert curl == (
        f"curl -sS -H 'Authorization: Bearer {token}' -H 'Content-Type: application/json' "
        f"--data '{{\"peer_type\":\"{peer_type}\",\"name\":\"{name}\",\"public_key\":\"'"
        f"\"$PUBLIC_KEY\"'\"}}' https://203.0.113.10:8443/api/v1/register")
    # A brimlet unit, a Windows machine, also gets the line for PowerShell.
    assert powershell == (None if peer_type != "brimlet" else
        "Invoke-RestMethod -Method Post -Uri 'https://203.0.113.10:8443/api/v1/register' "
        f"-Headers @{{Authorization = 'Bearer {token}'}} -ContentType 'application/json' "
        f"-Body (ConvertTo-Json @{{peer_type = 'brimlet'; name = '{name}'; "
        "public_key = $env:PUBLIC_KEY})")
    assert token not in inv.invites.read_text()
    assert os.stat(inv.invites).st_mode & 0o777 == 0o600
    stored = yaml.safe_load(inv.invites.read_text())["invites"]
    assert len(stored) == 1
    s = stored[0]
    created, ends = s.pop("created_at"), s.pop("expires_at")
    assert s == dict({"id": iid, "token": hashlib.sha256(token.encode()).hexdigest(),
                      "peer_type": peer_type, "name": name, "status": "open"}, **extra)
    assert ends - created == datetime.timedelta(seconds=lifetime)
    assert created.utcoffset() == datetime.timedelta(hours=9)
    assert datetime.datetime.fromisoformat(expires) == ends.replace(microsecond=0)
    # The same kind and name cannot be invited twice, another kind can.
    assert error_line(inv.run("invite", *args)) == \
        f'Error: open invitation {iid} already exists for {peer_type} "{name}"'
    other = "brimlet" if peer_type != "brimlet" else "quennet"
    assert inv.run("invite", other, name).returncode == 0

    listed = inv.run("invite", "list", env={"TZ": "Asia/Tokyo"})
    assert listed.stdout.splitlines()[1].split() == \
        [iid, peer_type, name, "open", *expires[:16].split("T")]


def test_api_url_from_the_flag_the_environment_or_the_hub(inv):
    def curl_of(*args, env=None):
        r = inv.run("invite", "brimlet", *args, env=env)
        assert r.returncode == 0, r.stderr
        line = CREATED.match(r.stdout).group(6)
        inv.invites.unlink()
        return line.rsplit(" ", 1)[1]

    assert curl_of("1", "--api-url", "https://api.example.net/corvane/") == \
        "https://api.example.net/corvane/api/v1/register"
    assert curl_of("2", env={"CORVANE_API_URL": "http://10.10.0.1:8080"}) == \
        "http://10.10.0.1:8080/api/v1/register"
    assert curl_of("3", "--api-url", "https://x.example", env={"CORVANE_API_URL": "http://y"}) \
        == "https://x.example/api/v1/register"
    assert curl_of("4", "--api-url", "https://x.example/a&b") == \
        "'https://x.example/a&b/api/v1/register'"
    inv.mesh.write_text(inv.mesh.read_text().replace(
        "    endpoint: 203.0.113.10\n", "    endpoint_hostname: hub.example.com\n"))
    assert curl_of("5") == "https://hub.example.com:8443/api/v1/register"
    inv.mesh.write_text(inv.mesh.read_text().replace(
        "    endpoint_hostname: hub.example.com\n", "    endpoint: 2001:db8::1\n"))
    assert curl_of("6") == "'https://[2001:db8::1]:8443/api/v1/register'"


def pin_of(cert):
    """The pin of a certificate's key, as curl's documentation computes it with openssl."""
    line = (f"openssl x509 -in {cert} -pubkey -noout | openssl pkey -pubin -outform der | "
            "openssl dgst -sha256 -binary | base64")
    return "sha256//" + subprocess.run(["bash", "-c", line], capture_output=True, text=True,
                                       check=True).stdout.strip()


def test_the_invitation_file_pins_the_apis_certificate(inv, tmp_path):
    cert = tmp_path / "api.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=hub",
                    "-keyout", str(tmp_path / "api.key"), "-out", str(cert)],
                   capture_output=True, check=True)
    out = tmp_path / "riverside.invitation"
    r = inv.run("invite", "venue", "riverside", "--location", "R", "--guard", "omada",
                "--api-url", "https://hub.example.com:8443", "--tls-cert", str(cert),
                "--output-file", str(out))
    assert r.returncode == 0, r.stderr
    m = CREATED.match(r.stdout)
    assert m and m.group("invitation") is None, r.stdout
    assert f"\n  Pin:     {pin_of(cert)} (of https://hub.example.com:8443)\n" in r.stdout
    assert f"\n  File:    {out}\n" in r.stdout and m.group("join") == str(out)
    assert os.stat(out).st_mode & 0o777 == 0o600
    saved = yaml.safe_load(out.read_text())
    assert (saved["id"], saved["pin"], saved["token"]) == (m.group(1), pin_of(cert), m.group(4))
    # --print gives the invitation alone on the standard output, for a pipe to the member.
    piped = inv.run("invite", "brimlet", "7", "--api-url", "https://hub.example.com:8443",
                    "--print", env={"CORVANE_TLS_CERT": str(cert)})
    assert piped.returncode == 0, piped.stderr
    assert piped.stdout.startswith("# corvane invitation inv-")
    assert yaml.safe_load(piped.stdout)["pin"] == pin_of(cert)
    assert CREATED.match(piped.stderr), piped.stderr

    # Refused before anything is saved: a file already there, a pin for plain HTTP, a
    # certificate that cannot be read.
    before = files(inv)
    quennet = ["quennet", "55", "--api-url", "https://hub.example.com:8443"]
    for args, message in [
        (quennet + ["--output-file", str(out)],
         f"{out} exists: choose another file for the invitation"),
        (quennet + ["--output-file", "-"], 'invalid --output-file "-": it takes the path of the '
         "file to write (./- for a file of that name)"),
        (quennet + ["--print", "--output-file", str(tmp_path / "new")],
         "--print and --output-file cannot be given together: the invitation goes to one"),
        (["quennet", "55", "--api-url", "http://hub.example.com:8080", "--tls-cert", str(cert)],
         f"the API URL http://hub.example.com:8080 is not HTTPS, so it has no certificate to pin "
         f"({cert})"),
        (quennet + ["--tls-cert", str(tmp_path / "api.key")],
         f"reading TLS certificate {tmp_path / 'api.key'}: no PEM certificate found"),
    ]:
        r = inv.run("invite", *args)
        assert error_line(r) == "Error: " + message, r.stderr
        assert files(inv) == before
    assert saved == yaml.safe_load(out.read_text())


def test_every_refusal_leaves_the_files_as_they_were(inv):
    inv.mesh.write_text(inv.mesh.read_text().replace(
        "venues: []\n", "venues:\n    - name: mill\n      location: x\n      address: 10.10.1.1/32\n"
        "      lan: 10.0.1.0/24\n      public_key: K\n      guard_type: omada\n").replace(
        "brimlet: []\n", "brimlet:\n    - id: \"7\"\n      address: 10.10.100.7/32\n"
        "      public_key: K\n"))
    inv.requests.write_text(
        "requests:\n    - id: req-00000001\n      token: x\n      peer_type: quennet\n"
        "      name: \"55\"\n      public_key: K\n      status: pending\n"
        "      created_at: 2026-02-11T16:49:37+01:00\n")
    write_invites(inv, invitation("inv-00000001", "venue", "north"),
                  invitation("inv-00000002", "brimlet", "8", status="used"),
                  invitation("inv-00000003", "venue", "south", subnet="192.168.50.0/24"),
                  invitation("inv-00000004", "venue", "east", subnet="192.168.60.0/24",
                             status="revoked"))
    before = files(inv)
    venue = ["venue", "harbour", "--location", "Harbour", "--guard", "omada"]
    cases = [
        (["venue", "mill", "--location", "x", "--guard", "omada"], 'venue "mill" already exists'),
        (["brimlet", "7"], 'brimlet "7" already exists'),
        (["venue", "north", "--location", "x", "--guard", "omada"],
         'open invitation inv-00000001 already exists for venue "north"'),
        (["quennet", "55"], 'pending request req-00000001 already exists for quennet "55"'),
        (venue + ["--lan", "10.0.1.0/25"], "adding venue to mesh: LAN 10.0.1.0/25 overlaps the LAN "
         'of venue "mill" (10.0.1.0/24)'),
        (venue + ["--lan", "192.168.50.128/25"], "LAN 192.168.50.128/25 overlaps the LAN of open "
         'invitation inv-00000003 for venue "south" (192.168.50.0/24)'),
        (venue + ["--lan", "0.0.0.0/0"], "adding venue to mesh: LAN 0.0.0.0/0 "),
        (venue + ["--lan", "notacidr"], "adding venue to mesh: "),
        (["venue", "harbour", "--location", "Harbour", "--guard", "Omada"],
         'invalid argument "Omada" for "--guard" flag: must be omada, citymesh or linuxvm'),
        (["venue", "harbour", "--location", "", "--guard", "omada"], "location must not be empty"),
        (["venue", "", "--location", "x", "--guard", "omada"], "name must not be empty"),
        (["brimlet", "a\tb"], 'invalid id "a\\tb": control characters are not allowed'),
        (venue + ["--expires", "31d"], 'invalid expiry "31d": at most 30 days (30d, 720h)'),
        (venue + ["--expires", "0h"], 'invalid expiry "0h": must be more than 0'),
        (venue + ["--expires", "2w"], 'invalid expiry "2w": use a whole number of minutes, hours '
         "or days, such as 30m, 24h or 7d"),
        (["venue", "harbour", "--guard", "omada"], 'required flag(s) "location" not set'),
        (["brimlet"], "accepts 1 arg(s), received 0"),
    ]
    for args, message in cases:
        r = inv.run("invite", *args)
        assert error_line(r).startswith("Error: " + message), (args, r.stderr)
        assert r.stdout == ""
        assert files(inv) == before, args
    # A revoked invitation holds its LAN no more.
    assert inv.run("invite", *venue, "--lan", "192.168.60.0/24").returncode == 0


def test_list_and_revoke(inv):
    assert (inv.run("invite", "list").stdout, inv.run("invite", "list", "--all").stdout) == \
        ("No open invitations.\n", "No invitations.\n")
    assert error_line(inv.run("invite", "revoke", "inv-00000001")) == \
        'Error: invitation "inv-00000001" not found'
    write_invites(inv,
                  invitation("inv-00000001", "venue", "north"),
                  invitation("inv-00000002", "brimlet", "8", status="used"),
                  invitation("inv-00000003", "quennet", "55", expires="2026-02-12T16:49:37+01:00"),
                  invitation("inv-00000004", "brimlet", "9", status="revoked"),
                  invitation("inv-00000005", "brimlet", "10"))
    assert inv.run("invite", "list").stdout == (
        "ID            TYPE     NAME   STATUS  EXPIRES\n"
        "inv-00000001  venue    north  open    2999-01-01 00:00\n"
        "inv-00000005  brimlet  10     open    2999-01-01 00:00\n")
    assert inv.run("invite", "list", "--all").stdout == (
        "ID            TYPE     NAME   STATUS   EXPIRES\n"
        "inv-00000001  venue    north  open     2999-01-01 00:00\n"
        "inv-00000002  brimlet  8      used     2999-01-01 00:00\n"
        "inv-00000003  quennet  55     expired  2026-02-12 16:49\n"
        "inv-00000004  brimlet  9      revoked  2999-01-01 00:00\n"
        "inv-00000005  brimlet  10     open     2999-01-01 00:00\n")

    # As JSON, the same choice: every field but the token's digest, the state as of now.
    listed = json.loads(inv.run("invite", "list", "-o", "json").stdout)
    assert [i["id"] for i in listed] == ["inv-00000001", "inv-00000005"]
    assert listed[0] == {
        "id": "inv-00000001", "peer_type": "venue", "name": "north",
        "location": "Harbour North", "guard_type": "omada", "subnet": None, "status": "open",
        "created_at": "2026-02-11T16:49:37.52+01:00", "expires_at": "2999-01-01T00:00:00+01:00",
        "resolved_at": None, "request": None}
    every = json.loads(inv.run("invite", "list", "--all", "-o", "json").stdout)
    assert [(i["id"], i["status"]) for i in every] == [
        ("inv-00000001", "open"), ("inv-00000002", "used"), ("inv-00000003", "expired"),
        ("inv-00000004", "revoked"), ("inv-00000005", "open")]
    assert every[1]["resolved_at"] == "2026-02-11T17:02:05.9+01:00"
    assert every[1]["location"] is None
    assert "token" not in inv.run("invite", "list", "--all", "-o", "json").stdout

    # Completion offers what revoke takes: the open ones, expired or not.
    assert complete("bash", ["corvane", "invite", "revoke", ""], inv.env) == \
        ["inv-00000001", "inv-00000003", "inv-00000005"]

    before = files(inv)
    for iid, status in (("inv-00000002", "used"), ("inv-00000004", "revoked")):
        assert error_line(inv.run("invite", "revoke", iid)) == \
            f'Error: invitation "{iid}" is {status}, not open'
    assert files(inv) == before
    for iid in ("inv-00000001", "inv-00000003"):
        r = inv.run("invite", "revoke", iid)
        assert (r.returncode, r.stdout) == (0, f"Invitation {iid} revoked.\n")
    stored = yaml.safe_load(inv.invites.read_text())["invites"]
    assert [s["status"] for s in stored] == ["revoked", "used", "revoked", "revoked", "open"]
    assert "resolved_at" in stored[0] and "resolved_at" not in stored[4]
    assert os.stat(inv.invites).st_mode & 0o777 == 0o600
    # A revoked invitation no longer blocks its kind and name.
    assert inv.run("invite", "venue", "north", "--location", "x", "--guard", "omada").returncode \
        == 0


def test_a_damaged_file_is_an_error_that_changes_nothing(inv):
    inv.invites.write_text("invites:\n    - id: inv-1\n      expires_at: tomorrow\n")
    before = files(inv)
    for args in (["list"], ["revoke", "inv-1"], ["brimlet", "7"]):
        r = inv.run("invite", *args)
        assert error_line(r).startswith("Error: parsing invitations file: "), r.stderr
        assert files(inv) == before


KEYS = [f"{c * 42}A=" for c in "CDEFGHIJKL"]


@pytest.fixture
def api(inv, tmp_path):
    served = Served(inv, tmp_path, "--token", TOKEN)
    yield served
    served.stop()


def create(net, *args):
    r = net.run("invite", *args)
    assert r.returncode == 0, r.stderr
    iid, _, _, token, _, curl = CREATED.match(r.stdout).groups()[:6]
    return iid, token, curl


class FromAddress(requests.adapters.HTTPAdapter):
    """Connections from another loopback address: a source of its own for the abuse limits."""

    def __init__(self, address):
        self.address = address
        super().__init__()

    def init_poolmanager(self, *args, **kwargs):
        kwargs["source_address"] = (self.address, 0)
        super().init_poolmanager(*args, **kwargs)


def register(api, token, body, source="127.0.0.1", **kwargs):
    with requests.Session() as s:
        s.mount("http://", FromAddress(source))
        return s.post(api.url + "/api/v1/register", timeout=30,
                      headers={"Authorization": "Bearer " + token},
                      **({"data": body} if isinstance(body, str) else {"json": body}), **kwargs)


def test_the_invited_member_registers_with_the_printed_line_and_is_in_at_once(inv, api):
    iid, token, curl = create(inv, "venue", "old-mill", "--location", "Old Mill", "--guard",
                              "linuxvm", "--lan", "192.168.40.0/24", "--api-url", api.url)
    r = subprocess.run(["bash", "-c", curl], capture_output=True, text=True,
                       env={"PATH": os.environ["PATH"], "PUBLIC_KEY": KEYS[0]})
    assert r.returncode == 0, r.stderr
    m = re.fullmatch(r'\{"token":"([0-9a-f]{64})","id":"(req-[0-9a-f]{8})","status":"approved"\}',
                     r.stdout.strip())
    assert m, r.stdout
    request_token, rid = m.groups()

    assert yaml.safe_load(inv.mesh.read_text())["venues"] == [
        {"name": "old-mill", "location": "Old Mill", "address": "10.10.1.1/32",
         "lan": "192.168.40.0/24", "public_key": KEYS[0], "guard_type": "linuxvm"}]
    [stored] = yaml.safe_load(inv.requests.read_text())["requests"]
    assert (stored["id"], stored["status"], stored["public_key"], stored["subnet"]) == \
        (rid, "approved", KEYS[0], "192.168.40.0/24")
    assert stored["token"] == hashlib.sha256(request_token.encode()).hexdigest()
    [used] = yaml.safe_load(inv.invites.read_text())["invites"]
    assert (used["status"], used["request"]) == ("used", rid)
    assert inv.run("invite", "list").stdout == "No open invitations.\n"
    assert inv.run("requests", "list").stdout == "No pending requests.\n"

    status = requests.get(f"{api.url}/api/v1/register/{request_token}/status")
    assert status.text == '{"status":"approved","address":"10.10.1.1/32"}\n'
    # Used once, refused to any other key for good.
    assert register(api, token, {"peer_type": "venue", "name": "old-mill",
                                 "public_key": KEYS[1]}).status_code == 401
    # Its member, which lost the answer, gets its request back under a new request token;
    # nothing else changes, and the old request token is dead.
    before = files(inv)
    again = register(api, token, {"peer_type": "venue", "name": "old-mill", "public_key": KEYS[0]})
    assert again.status_code == 201, again.text
    renewed = again.json()
    assert (renewed["id"], renewed["status"]) == (rid, "approved")
    assert renewed["token"] != request_token
    assert [f is not None for f in files(inv)] == [True, True, True]
    assert files(inv)[0] == before[0] and files(inv)[2] == before[2]
    [stored] = yaml.safe_load(inv.requests.read_text())["requests"]
    assert stored["token"] == hashlib.sha256(renewed["token"].encode()).hexdigest()
    assert requests.get(f"{api.url}/api/v1/register/{request_token}/status").status_code == 404
    # Not past the invitation's expiry,
    invites_text = inv.invites.read_text()
    inv.invites.write_text(re.sub(r"expires_at: \S+", "expires_at: 2020-01-01T00:00:00Z",
                                  invites_text))
    assert register(api, token, {"peer_type": "venue", "name": "old-mill",
                                 "public_key": KEYS[0]}).status_code == 401
    inv.invites.write_text(invites_text)
    # nor once the member has its configuration: it had its answer, and the token is spent.
    config = requests.get(f"{api.url}/api/v1/register/{renewed['token']}/config")
    assert config.content == inv.run("venue", "config", "old-mill").stdout.encode()
    [used] = yaml.safe_load(inv.invites.read_text())["invites"]
    assert used["config_fetched_at"]
    assert register(api, token, {"peer_type": "venue", "name": "old-mill",
                                 "public_key": KEYS[0]}).status_code == 401
    assert requests.get(f"{api.url}/api/v1/register/{renewed['token']}/config").content == \
        config.content
    api.stop()
    log = api.log.read_text()
    assert f'venue "old-mill" added by invitation {iid} ({rid})' in log
    assert f"invitation {iid} presented again by its member: request {rid} has a new token" in log
    assert token not in log and request_token not in log and renewed["token"] not in log


def test_every_refused_invitation_is_answered_as_a_wrong_api_token(inv, api):
    write_invites(inv,
                  invitation("inv-00000001", "venue", "north", subnet="192.168.40.0/24"),
                  invitation("inv-00000002", "brimlet", "8", status="used"),
                  invitation("inv-00000003", "brimlet", "9", expires="2026-02-12T16:49:37+01:00"),
                  invitation("inv-00000004", "brimlet", "10", status="revoked"),
                  invitation("inv-00000005", "quennet", "55"))
    north = {"peer_type": "venue", "name": "north", "public_key": KEYS[0]}
    cases = [
        (TOKEN + "x", north),
        ("0" * 64, north),
        (token_of("inv-00000001").upper(), north),
        (token_of("inv-00000001")[:63], north),
        (token_of("inv-00000002"), {"peer_type": "brimlet", "name": "8", "public_key": KEYS[0]}),
        (token_of("inv-00000003"), {"peer_type": "brimlet", "name": "9", "public_key": KEYS[0]}),
        (token_of("inv-00000004"), {"peer_type": "brimlet", "name": "10", "public_key": KEYS[0]}),
        (token_of("inv-00000001"), dict(north, peer_type="brimlet")),
        (token_of("inv-00000001"), dict(north, name="south")),
        (token_of("inv-00000001"), dict(north, location="Elsewhere")),
        (token_of("inv-00000001"), dict(north, guard_type="citymesh")),
        (token_of("inv-00000001"), dict(north, subnet="192.168.41.0/24")),
        (token_of("inv-00000005"), {"peer_type": "quennet", "name": "56", "public_key": KEYS[0]}),
        (token_of("inv-00000005"), {"peer_type": "quennet", "name": "55", "public_key": KEYS[0],
                                    "location": "x"}),
    ]
    def answer(r):
        return r.status_code, r.text, r.headers["Content-Type"], sorted(r.headers)

    # Each from an address of its own: refusals count against the source, and this source is
    # never held up by the others.
    wrong = answer(register(api, TOKEN + "x", north, source="127.0.1.1"))
    assert wrong[:3] == (401, '{"error":"invalid token"}\n', "application/json")
    before = files(inv)
    for i, (token, body) in enumerate(cases):
        assert answer(register(api, token, body, source=f"127.0.2.{i + 1}")) == wrong, (token, body)
        assert files(inv) == before, (token, body)

    # A valid invitation learns what is wrong with its body, and stays open.
    for body, answer in [
        ("{", "invalid JSON"),
        ({"peer_type": "venue", "name": "north"}, "public_key is required"),
        (dict(north, public_key="x"),
         "public_key must be a valid WireGuard public key (44-char base64)"),
        (dict(north, public_key="B" * 43 + "="),
         "public_key must be a valid WireGuard public key (44-char base64)"),
    ]:
        r = register(api, token_of("inv-00000001"), body)
        assert (r.status_code, r.json()) == (400, {"error": answer})
        assert files(inv) == before
    # So does one the inventory can no longer take: the operator gave its LAN away meanwhile.
    assert inv.run("venue", "add", "x", "--location", "X", "--guard", "omada", "--lan",
                   "192.168.40.0/24").returncode == 0
    before = files(inv)
    r = register(api, token_of("inv-00000001"), dict(north, location="Harbour North"))
    assert r.status_code == 409
    assert r.json()["error"].startswith("adding venue to mesh: LAN 192.168.40.0/24 overlaps ")
    assert files(inv) == before
    # The API token works as it always did: a pending request, even for an invited name.
    r = register(api, TOKEN, {"peer_type": "quennet", "name": "55", "public_key": KEYS[1]})
    assert (r.status_code, r.json()["status"]) == (201, "pending")


def test_a_damaged_invitations_file_leaves_the_api_token_as_it_was(inv, api):
    inv.invites.write_text("invites: [\n")
    body = {"peer_type": "brimlet", "name": "7", "public_key": KEYS[0]}
    before = files(inv)
    r = register(api, "0" * 64, body)
    assert (r.status_code, r.text) == (401, '{"error":"invalid token"}\n')
    assert files(inv) == before
    r = register(api, TOKEN, body)
    assert (r.status_code, r.json()["status"]) == (201, "pending")
    api.stop()
    assert "error loading invitations: parsing invitations file: " in api.log.read_text()


def test_wrong_invitation_tokens_count_against_their_source(inv, api):
    _, token, _ = create(inv, "brimlet", "7")
    body = {"peer_type": "brimlet", "name": "7", "public_key": KEYS[0]}
    for i in range(10):
        assert register(api, f"{i:064x}", body).status_code == 401
    r = register(api, token, body)
    assert r.status_code == 429 and "Retry-After" in r.headers
    assert not inv.requests.exists()
    assert register(api, token, body, source="127.0.0.2").status_code == 201


def test_one_invitation_raced_by_many_members_admits_exactly_one(inv, api):
    _, token, _ = create(inv, "brimlet", "7")
    # Ten racers from one address: the nine refused stay under the limit of wrong tokens.
    answers = [None] * len(KEYS)
    go = threading.Barrier(len(KEYS))

    def race(i):
        go.wait()
        answers[i] = register(api, token, {"peer_type": "brimlet", "name": "7",
                                           "public_key": KEYS[i]})

    threads = [threading.Thread(target=race, args=(i,)) for i in range(len(KEYS))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    codes = sorted(a.status_code for a in answers)
    assert codes == [201] + [401] * (len(KEYS) - 1), codes
    winner = next(i for i, a in enumerate(answers) if a.status_code == 201)
    assert yaml.safe_load(inv.mesh.read_text())["brimlet"] == [
        {"id": "7", "address": "10.10.100.7/32", "public_key": KEYS[winner]}]
    assert len(yaml.safe_load(inv.requests.read_text())["requests"]) == 1


def test_auto_apply_leaves_an_apply_request_only_when_set_and_only_for_invitations(inv, tmp_path):
    request = inv.mesh.parent / ".corvane.apply"
    for auto in (False, True):
        served = Served(inv, tmp_path, "--token", TOKEN, *(["--auto-apply"] if auto else []))
        try:
            r = register(served, TOKEN, {"peer_type": "brimlet", "name": f"api-{auto}",
                                         "public_key": KEYS[0]})
            assert r.status_code == 201
            assert not request.exists()
            _, token, _ = create(inv, "brimlet", f"invited-{auto}")
            r = register(served, token, {"peer_type": "brimlet", "name": f"invited-{auto}",
                                         "public_key": member_key("brimlet", auto)})
            assert r.status_code == 201
            assert request.exists() == auto
        finally:
            served.stop()
    assert os.stat(request).st_mode & 0o777 == 0o600
    assert re.fullmatch(r"apply requested at \d{4}-\d\d-\d\dT\S+\n", request.read_text())
    assert [p.name for p in inv.mesh.parent.iterdir() if p.name.startswith(".corvane.apply")] == \
        [".corvane.apply"]


@pytest.mark.skipif(os.geteuid() != 0, reason="making a file immutable (chattr +i) needs root")
@pytest.mark.parametrize("stuck", ["requests", "invites"])
def test_a_redemption_whose_save_fails_is_undone_and_can_be_tried_again(inv, api, stuck):
    """The store saved after the inventory cannot be replaced (immutable), so its save fails
    once the inventory is saved: what was saved is put back, the invitation stays open, and the
    member's next try takes it in once."""
    _, token, _ = create(inv, "brimlet", "7")
    if stuck == "requests":
        inv.requests.write_text("requests: []\n")
    before = files(inv)
    assert before[1 if stuck == "requests" else 2] is not None
    body = {"peer_type": "brimlet", "name": "7", "public_key": KEYS[0]}
    path = inv.requests if stuck == "requests" else inv.invites
    subprocess.run(["chattr", "+i", path], check=True)
    try:
        r = register(api, token, body)
        assert (r.status_code, r.json()) == (500, {"error": "internal error"})
        assert files(inv) == before
    finally:
        subprocess.run(["chattr", "-i", path], check=True)
    assert inv.run("invite", "list").stdout.count(" open ") == 1
    r = register(api, token, dict(body, public_key=KEYS[1]))
    assert r.status_code == 201, r.text
    assert yaml.safe_load(inv.mesh.read_text())["brimlet"] == [
        {"id": "7", "address": "10.10.100.7/32", "public_key": KEYS[1]}]
    assert len(yaml.safe_load(inv.requests.read_text())["requests"]) == 1
    api.stop()
    log = api.log.read_text()
    assert "error saving %s: " % ("requests" if stuck == "requests" else "invitations") in log
    assert "error restoring" not in log
