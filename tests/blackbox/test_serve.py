"""The serve command and the registration API over loopback, driven with python requests and
curl: start-up, the whole road of one registration, bad input, slow clients, and concurrent
registrations while the command line reviews requests."""
import datetime
import os
import re
import shutil
import socket
import subprocess
import threading
import time

import pytest
import requests
import yaml

from conftest import BIN, member_key

TOKEN = "s3cret-api-token"
KEY = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA="
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Served:
    """A running `corvane serve` on a loopback port, its log in a file; over HTTPS, trusting
    the certificate authority in the file `ca`, when one is given."""

    def __init__(self, corvane, tmp_path, *args, env=None, ca=None, preexec_fn=None):
        self.port = free_port()
        self.url = f"{'https' if ca else 'http'}://127.0.0.1:{self.port}"
        self.verify = str(ca) if ca else True
        self.log = tmp_path / f"serve-{self.port}.log"
        full_env = dict(corvane.env, **(env or {}))
        with open(self.log, "w") as log:
            self.proc = subprocess.Popen(
                [BIN, "serve", "--listen", f"127.0.0.1:{self.port}", *args],
                env=full_env, stdout=subprocess.DEVNULL, stderr=log, cwd=corvane.home,
                preexec_fn=preexec_fn)
        try:
            for _ in range(500):
                try:
                    requests.get(self.url + "/api/v1/health", timeout=1, verify=self.verify)
                    return
                except (requests.ConnectionError, requests.Timeout):  # a slow handshake too
                    assert self.proc.poll() is None, self.log.read_text()
                    time.sleep(0.01)
            raise AssertionError("serve did not come up")
        except BaseException:
            self.stop()  # no server outlives a fixture that failed to start it
            raise

    def stop(self):
        self.proc.kill()
        self.proc.wait()

    def register(self, body, token=TOKEN):
        return requests.post(self.url + "/api/v1/register", json=body, verify=self.verify,
                             headers={"Authorization": "Bearer " + token}, timeout=30)


@pytest.fixture
def api(net, tmp_path):
    served = Served(net, tmp_path, env={"CORVANE_API_TOKEN": TOKEN})
    yield served
    served.stop()
    assert TOKEN not in served.log.read_text()


def venue(name, **extra):
    return dict({"peer_type": "venue", "name": name, "public_key": KEY,
                 "location": "Harbour North", "guard_type": "omada"}, **extra)


def test_startup_refusals(corvane, tmp_path):
    r = corvane.run("serve", "--mesh", str(tmp_path / "none.yaml"))
    assert r.returncode == 1
    assert r.stderr.startswith(
        "Error: API token required: use --token flag or CORVANE_API_TOKEN env var\nUsage:")
    r = corvane.run("serve", "--mesh", str(tmp_path / "none.yaml"),
                    env={"CORVANE_API_TOKEN": TOKEN})
    assert r.stderr.startswith(
        f"Error: mesh file not found: {tmp_path / 'none.yaml'} (run 'corvane hub init' first)\n")
    assert r.returncode == 1


def test_startup_lines_and_token_precedence(net, tmp_path):
    site = tmp_path / "srv" / "site.yaml"
    site.parent.mkdir()
    shutil.copy(net.mesh, site)
    served = Served(net, tmp_path, "--mesh", str(site), "--token", "token-from-the-flag",
                    env={"CORVANE_API_TOKEN": "token-from-the-environment"})
    try:
        assert served.register(venue("a"), token="token-from-the-environment").status_code == 401
        assert served.register(venue("a"), token="token-from-the-flag").status_code == 201
        assert (site.parent / "requests.yaml").exists()
    finally:
        served.stop()
    lines = served.log.read_text().splitlines()
    assert [re.sub("^" + STAMP, "", l) for l in lines] == [
        f"Corvane API server starting on 127.0.0.1:{served.port}",
        f"Mesh file: {site}",
        f"Requests file: {site.parent / 'requests.yaml'}",
        "warning: --token puts the API token where every local user can read it (ps, /proc); "
        "use CORVANE_API_TOKEN or --token-file FILE instead",
    ]
    assert all(re.match(STAMP, l) for l in lines)

    served = Served(net, tmp_path, "--auto-apply",
                    env={"CORVANE_API_TOKEN": "token-from-the-environment"})
    served.stop()
    lines = served.log.read_text().splitlines()
    assert len(lines) == 4 and lines[3].endswith(" Auto-apply: enabled")
    assert "from-the-environment" not in served.log.read_text()


def test_a_short_token_is_warned_of_and_served(net, tmp_path):
    served = Served(net, tmp_path, env={"CORVANE_API_TOKEN": "x"})
    try:
        assert served.register(venue("a"), token="x").status_code == 201
    finally:
        served.stop()
    lines = [re.sub("^" + STAMP, "", l) for l in served.log.read_text().splitlines()]
    assert lines[3] == ("warning: the API token is shorter than 16 characters, short enough for "
                        "anyone who reaches the API to guess: use 16 or more random characters")
    assert not any(line.startswith("warning:") for line in lines[4:])


def test_second_server_on_the_same_address_fails_after_its_lines(net, api):
    r = net.run("serve", "--listen", f"127.0.0.1:{api.port}", env={"CORVANE_API_TOKEN": TOKEN})
    assert r.returncode == 1
    lines = r.stderr.split("\n")
    assert lines[0].endswith(f" Corvane API server starting on 127.0.0.1:{api.port}")
    assert lines[3] == f"Error: listen tcp 127.0.0.1:{api.port}: bind: address already in use"
    assert requests.get(api.url + "/api/v1/health").status_code == 200


def test_whole_road_of_one_registration(net, api):
    health = requests.get(api.url + "/api/v1/health")
    assert (health.status_code, health.headers["Content-Type"], health.text) == \
        (200, "application/json", '{"status":"ok"}\n')

    body = '{"peer_type":"venue","name":"harbour-north","public_key":"%s",' \
           '"location":"Harbour & North","guard_type":"linuxvm"}' % KEY
    curl = subprocess.run(
        ["curl", "-sS", "-w", "\n%{http_code}", "-H", "Authorization: Bearer " + TOKEN,
         "-H", "Content-Type: application/json", "--data-binary", body,
         api.url + "/api/v1/register"], capture_output=True, text=True, check=True)
    answer, code = curl.stdout.rsplit("\n", 1)
    assert code == "201"
    m = re.fullmatch(r'\{"token":"([0-9a-f]{64})","id":"(req-[0-9a-f]{8})","status":"pending"\}\n',
                     answer)
    assert m, answer
    token, rid = m.groups()
    assert token not in net.requests.read_text()

    listed = net.run("requests", "list")
    assert re.search(rf"^{rid}  venue  harbour-north  pending  BBBBBBBBBBBB\.\.\.  \d{{4}}-", listed.stdout,
                     re.M), listed.stdout

    status = api.url + f"/api/v1/register/{token}/status"
    config = api.url + f"/api/v1/register/{token}/config"
    assert requests.get(status).text == '{"status":"pending"}\n'
    assert requests.get(config).status_code == 403

    approved = net.run("requests", "approve", rid)
    assert approved.returncode == 0, approved.stderr
    assert approved.stdout == ('Venue "harbour-north" added (address: 10.10.1.1/32)\n'
                               f"Request {rid} approved.\n")

    assert requests.get(status).text == '{"status":"approved","address":"10.10.1.1/32"}\n'
    got = requests.get(config)
    assert got.headers["Content-Type"] == "text/plain"
    assert got.content == net.run("venue", "config", "harbour-north").stdout.encode()
    head = subprocess.run(["curl", "-sSI", config], capture_output=True, text=True, check=True)
    assert head.stdout.startswith("HTTP/1.1 200 OK\n")
    assert f"Content-Length: {len(got.content)}\n" in head.stdout


def test_bad_input_gets_a_clear_4xx_and_stores_nothing(net, api):
    auth = {"Authorization": "Bearer " + TOKEN}
    cases = [
        (b"", 400), (b"{", 400), (b"\xff\xfe\x00garbage", 400),
        (b'{"peer_type":"venue","name":"\xff","public_key":"x"}', 400),
        (b'{"peer_type":"venue","name":1}', 400), (b"[" * 100000, 413),
        (b'{"peer_type":"brimlet","name":"' + b"a" * 70000 + b'"}', 413),
        (os.urandom(4096), 400),
        # A key `wg` would refuse, which would break every later apply once approved.
        (b'{"peer_type":"brimlet","name":"7","public_key":"%s"}' % (b"B" * 43 + b"="), 400),
    ]
    for body, code in cases:
        r = requests.post(api.url + "/api/v1/register", data=body, headers=auth)
        assert r.status_code == code, (body[:40], r.text)
        assert r.headers["Content-Type"] == "application/json"
        assert "error" in r.json()

    def endless():
        for _ in range(10000):
            yield b"x" * 1024
    try:
        r = requests.post(api.url + "/api/v1/register", data=endless(), headers=auth)
        assert r.status_code == 413
    except requests.ConnectionError:
        pass  # refused before the client finished sending
    flood = {f"X-Flood-{i}": "y" * 100 for i in range(1000)}
    assert requests.get(api.url + "/api/v1/health", headers=flood).status_code == 431
    for method, path, code in [("GET", "/nope", 404), ("PUT", "/api/v1/health", 405),
                               ("GET", "/api/v1/register", 405),
                               ("GET", "/api/v1/register/x/other", 404)]:
        assert requests.request(method, api.url + path).status_code == code
    assert requests.get(api.url + "/api/v1/health").status_code == 200
    assert not net.requests.exists()


def test_corrupted_request_file_is_never_overwritten(net, api):
    net.requests.write_text("requests: [\n")
    r = api.register(venue("a"))
    assert (r.status_code, r.text) == (500, '{"error":"internal error"}\n')
    # What the inventory decides is answered before the store is read.
    assert net.run("venue", "add", "b", "--location", "B", "--guard", "omada").returncode == 0
    r = api.register(venue("b"))
    assert (r.status_code, r.json()) == (409, {"error": 'venue "b" already exists in mesh'})
    assert net.requests.read_text() == "requests: [\n"
    api.stop()
    assert re.search(STAMP + "error loading requests: parsing requests file: ",
                     api.log.read_text())


def test_idle_and_slow_clients_do_not_hold_up_others(api):
    idle, slow = [], []
    try:
        for _ in range(40):
            idle.append(socket.create_connection(("127.0.0.1", api.port)))
        for _ in range(20):
            s = socket.create_connection(("127.0.0.1", api.port))
            s.sendall(b"POST /api/v1/register HTTP/1.1\r\nHost: x\r\nX-Slow: ")
            slow.append(s)
        for _ in range(5):
            for s in slow:
                s.sendall(b"a")
            r = requests.get(api.url + "/api/v1/health", timeout=5)
            assert r.status_code == 200
    finally:
        for s in idle + slow:
            s.close()


@pytest.fixture
def roomy_api(net, tmp_path):
    """The API with room for all the pending requests a test files from loopback."""
    served = Served(net, tmp_path, "--pending-per-network", "1000",
                    env={"CORVANE_API_TOKEN": TOKEN})
    yield served
    served.stop()


def test_concurrent_registrations_while_the_command_line_reviews(net, roomy_api):
    api = roomy_api
    acknowledged, lock = {}, threading.Lock()

    def register(worker):
        for i in range(60):
            kind = "venue" if i % 3 == 0 else "brimlet"
            body = venue(f"w{worker}-{i}") if kind == "venue" else \
                {"peer_type": "brimlet", "name": f"w{worker}-{i}",
                 "public_key": member_key("brimlet", f"w{worker}-{i}")}
            r = api.register(body)
            assert r.status_code == 201, r.text
            with lock:
                acknowledged[r.json()["id"]] = (kind, body["name"])

    workers = [threading.Thread(target=register, args=(w,)) for w in range(5)]
    for w in workers:
        w.start()
    approved, denied, deleted = set(), set(), set()
    turn = 0
    # Review while registrations pour in, and go on until each kind of review has happened.
    while any(w.is_alive() for w in workers) or not (approved and denied and deleted):
        listed = net.run("requests", "list")
        assert listed.returncode == 0, listed.stderr
        pending = re.findall(r"^(req-[0-9a-f]{8})  (\S+)", listed.stdout, re.M)
        if not pending and not any(w.is_alive() for w in workers):
            break
        for rid, kind in pending[:6]:
            action = ("approve", "deny", "delete")[turn % 3]
            if action == "approve" and (kind == "venue" or len(approved) >= 150):
                action = "deny"  # venue slots are few
            r = net.run("requests", action, rid)
            assert r.returncode == 0, r.stderr
            {"approve": approved, "deny": denied, "delete": deleted}[action].add(rid)
            turn += 1
    for w in workers:
        w.join()

    assert len(acknowledged) == 300
    assert approved and denied and deleted
    store = yaml.safe_load(net.requests.read_text())["requests"]
    inventory = yaml.safe_load(net.mesh.read_text())
    by_id = {r["id"]: r for r in store}
    assert len(by_id) == len(store)
    for rid, (kind, name) in acknowledged.items():
        if rid in deleted:
            assert rid not in by_id
            continue
        assert by_id[rid]["name"] == name and by_id[rid]["peer_type"] == kind
        expected = "approved" if rid in approved else "denied" if rid in denied else "pending"
        assert by_id[rid]["status"] == expected
    members = {b["id"]: b for b in inventory["brimlet"]}
    for rid in approved:
        name = acknowledged[rid][1]
        assert members[name]["public_key"] == member_key("brimlet", name)
    assert len(members) == len(approved)


def test_a_clashing_subnet_is_refused_at_registration_and_at_approval(net, api):
    assert net.run("venue", "add", "a", "--location", "A", "--guard", "omada").returncode == 0
    for subnet, message in [
            ("10.0.1.0/24", 'LAN 10.0.1.0/24 overlaps the LAN of venue "a" (10.0.1.0/24)'),
            ("0.0.0.0/0", "LAN 0.0.0.0/0 is the whole internet, never a member's LAN"),
            ("10.0.9.1/24", "LAN 10.0.9.1/24 has host bits set; did you mean 10.0.9.0/24?")]:
        r = api.register(venue("b", subnet=subnet))
        assert (r.status_code, r.json()) == (400, {"error": message})
    assert not net.requests.exists()

    # The inventory changes between registration and approval.
    r = api.register(venue("b", subnet="192.168.40.0/24"))
    assert r.status_code == 201, r.text
    rid = r.json()["id"]
    assert "Approval:    would pass the checks\n" in net.run("requests", "show", rid).stdout
    assert net.run("venue", "add", "c", "--location", "C", "--guard", "omada",
                   "--lan", "192.168.40.0/24").returncode == 0
    refusal = ('adding venue to mesh: LAN 192.168.40.0/24 overlaps the LAN of venue "c" '
               "(192.168.40.0/24)")
    before = (net.mesh.read_bytes(), net.requests.read_bytes())
    r = net.run("requests", "approve", rid)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith("Error: " + refusal + "\n")
    assert (net.mesh.read_bytes(), net.requests.read_bytes()) == before
    assert "Status:      pending\nCreated:" in net.run("requests", "show", rid).stdout
    assert net.run("requests", "show", rid).stdout.endswith(
        "Approval:    would be refused: " + refusal + "\n")


def test_too_many_pending_requests_and_wrong_tokens_get_429(net, api):
    # At most 1,000 pending requests: the next registration is refused and nothing is stored.
    # Filed just now, so that none of them expires.
    now = datetime.datetime.now().astimezone().isoformat()
    net.requests.write_text("requests:\n" + "".join(
        f"    - id: req-{i:08x}\n      token: {i:064x}\n      peer_type: brimlet\n"
        f"      name: s{i}\n      public_key: {KEY}\n      status: pending\n"
        f"      created_at: {now}\n" for i in range(1000)))
    before = net.requests.read_bytes()
    r = api.register(venue("one-too-many"))
    assert (r.status_code, r.json()) == (429, {"error": "too many pending requests"})
    assert net.requests.read_bytes() == before
    assert net.run("requests", "deny", "req-00000000").returncode == 0
    assert api.register(venue("one-too-many")).status_code == 201
    assert net.run("requests", "delete", "req-00000001").returncode == 0

    def curl(token, source):
        r = subprocess.run(
            ["curl", "-sS", "--interface", source, "-D", "-", "-H", "Authorization: Bearer " + token,
             "--data-binary", '{"peer_type":"brimlet","name":"b","public_key":"%s"}' % KEY,
             api.url + "/api/v1/register"], capture_output=True, text=True, check=True)
        return int(r.stdout.split()[1]), r.stdout
    for i in range(10):
        assert curl(f"guess-{i}", "127.0.0.1")[0] == 401
    for token in ("guess", TOKEN):
        code, answer = curl(token, "127.0.0.1")
        assert code == 429
        assert re.search(r"^Retry-After: ([1-9]|[1-5][0-9]|60)$", answer, re.M), answer
        assert answer.endswith('{"error":"too many invalid tokens, try again later"}\n')
    assert curl(TOKEN, "127.0.0.2")[0] == 201  # another address is never held up

    api.stop()
    log = api.log.read_text()
    assert len(re.findall("refusing", log)) == 1
    assert re.search(STAMP + "refusing 127.0.0.1 for a while: too many invalid API tokens\n", log)
    assert "guess" not in log
