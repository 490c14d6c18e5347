"""The API against hostile clients, over loopback, whose 127.0.0.0/8 gives a test as many source
addresses and networks as it likes: wrong tokens from many addresses of one network, a reverse
proxy's X-Forwarded-For, a flood of pending requests, requests left pending too long, a flood of
idle connections, and the API token kept off the command line."""
import datetime
import hashlib
import http.client
import json
import os
import re
import resource
import subprocess
import sys
import time

import pytest
import requests
import yaml

from test_serve import KEY, STAMP, TOKEN, Served

NOBODY = 65534


def post(served, source, token, body, forwarded=None):
    """A registration from the loopback address `source`; (status, JSON answer, headers)."""
    conn = http.client.HTTPConnection("127.0.0.1", served.port, timeout=30,
                                      source_address=(source, 0))
    headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
    if forwarded:
        headers["X-Forwarded-For"] = forwarded
    try:
        conn.request("POST", "/api/v1/register", body=json.dumps(body), headers=headers)
        r = conn.getresponse()
        return r.status, json.loads(r.read()), r.headers
    finally:
        conn.close()


def brimlet(name):
    return {"peer_type": "brimlet", "name": str(name), "public_key": KEY}


@pytest.fixture
def api(net, tmp_path):
    served = Served(net, tmp_path, env={"CORVANE_API_TOKEN": TOKEN})
    yield served
    served.stop()


def test_guesses_from_many_addresses_of_one_network_are_stopped(net, api):
    # One wrong token from each of 30 addresses of 127.0.5.0/24: from then on each of them is
    # refused, whatever it sends, while a clean address of the same /24 is heard.
    for i in range(1, 31):
        assert post(api, f"127.0.5.{i}", f"wrong-token-{i}", brimlet(i))[0] == 401, i
    for i in (1, 30):
        status, answer, headers = post(api, f"127.0.5.{i}", TOKEN, brimlet(i))
        assert (status, answer) == (429, {"error": "too many invalid tokens, try again later"})
        assert 1 <= int(headers["Retry-After"]) <= 60
    assert post(api, "127.0.5.200", TOKEN, brimlet(200))[0] == 201
    assert post(api, "127.0.6.1", TOKEN, brimlet(201))[0] == 201
    api.stop()
    log = api.log.read_text()
    assert re.search(STAMP + "refusing the failing sources of 127.0.5.0/24 for a while: too many "
                     "invalid API tokens from that network\n", log), log
    assert "wrong-token" not in log and TOKEN not in log


def test_a_trusted_proxy_names_the_client_and_nobody_else_can(net, tmp_path):
    # Behind a reverse proxy at 127.0.0.1 every client arrives from there; the proxy appends the
    # address it saw to X-Forwarded-For (a client may have put anything before it).
    served = Served(net, tmp_path, "--trusted-proxy", "127.0.0.1",
                    env={"CORVANE_API_TOKEN": TOKEN})
    try:
        for i in range(10):
            assert post(served, "127.0.0.1", "guess", brimlet(i),
                        forwarded=f"198.51.100.1, 203.0.113.7")[0] == 401
        assert post(served, "127.0.0.1", TOKEN, brimlet(10), forwarded="203.0.113.7")[0] == 429
        # Another client behind the same proxy, and one that claims to be someone else, are not.
        assert post(served, "127.0.0.1", TOKEN, brimlet(11), forwarded="198.51.100.9")[0] == 201
        assert post(served, "127.0.0.1", TOKEN, brimlet(12),
                    forwarded="203.0.113.7, 198.51.100.10")[0] == 201
        # A client that is not the proxy cannot name itself anything.
        for i in range(10):
            assert post(served, "127.0.0.2", "guess", brimlet(i), forwarded="192.0.2.1")[0] == 401
        assert post(served, "127.0.0.2", TOKEN, brimlet(13), forwarded="192.0.2.2")[0] == 429
    finally:
        served.stop()
    sources = [r.get("source_address") for r in
               yaml.safe_load(net.requests.read_text())["requests"]]
    assert sources == ["198.51.100.9", "198.51.100.10"]
    assert "Trusted proxies: 127.0.0.1\n" in served.log.read_text()
    r = net.run("serve", "--trusted-proxy", "10.0.0.1/8", env={"CORVANE_API_TOKEN": TOKEN})
    assert r.stderr.startswith('Error: invalid --trusted-proxy "10.0.0.1/8": host bits set; did '
                               "you mean 10.0.0.0/8?\n")


def test_one_network_fills_only_its_own_share_of_pending_requests(net, api):
    for i in range(20):
        assert post(api, f"127.0.7.{i + 1}", TOKEN, brimlet(i))[0] == 201, i
    assert post(api, "127.0.7.99", TOKEN, brimlet(99))[:2] == \
        (429, {"error": "too many pending requests from your network"})
    assert post(api, "127.0.8.1", TOKEN, brimlet(100))[0] == 201
    # Denying the network's requests at once, by their source, makes room again.
    r = net.run("requests", "deny", "--all-pending", "--from", "127.0.7.0/24")
    assert (r.returncode, r.stdout) == (0, "20 requests denied.\n"), r.stderr
    assert post(api, "127.0.7.99", TOKEN, brimlet(99))[0] == 201


def test_a_request_pending_too_long_expires(net, tmp_path):
    now = datetime.datetime.now().astimezone()
    old, fresh = now - datetime.timedelta(days=8), now - datetime.timedelta(days=6)
    # Tokens are stored as digests: the registrant of req-00000001 holds "a" * 64.
    digest = hashlib.sha256(b"a" * 64).hexdigest()
    net.requests.write_text(
        "requests:\n" + "".join(
            f"    - id: {rid}\n      token: {token}\n      peer_type: brimlet\n"
            f"      name: \"{rid[-1]}\"\n      public_key: {KEY}\n      status: pending\n"
            f"      created_at: {created.isoformat()}\n"
            for rid, token, created in (("req-00000001", digest, old),
                                        ("req-00000002", "0" * 64, fresh))))
    served = Served(net, tmp_path, env={"CORVANE_API_TOKEN": TOKEN})
    try:
        # The server expires it as it starts, without waiting for a registration.
        for _ in range(500):
            if "status: expired" in net.requests.read_text():
                break
            time.sleep(0.01)
        status = served.url + "/api/v1/register/" + "a" * 64 + "/status"
        assert requests.get(status).json() == {"status": "expired"}
    finally:
        served.stop()
    assert re.search(STAMP + "expired 1 pending request older than 7d\n",
                     served.log.read_text())
    listed = net.run("requests", "list", "--all").stdout.splitlines()
    assert [line.split()[3] for line in listed[1:]] == ["expired", "pending"]
    assert net.run("requests", "list").stdout.count("req-") == 1
    for verb in ("approve", "deny"):
        r = net.run("requests", verb, "req-00000001")
        assert r.stderr.startswith('Error: request "req-00000001" is expired, not pending\n')
    assert net.run("requests", "delete", "req-00000001").returncode == 0
    r = net.run("serve", "--pending-ttl", "0d", env={"CORVANE_API_TOKEN": TOKEN})
    assert r.stderr.startswith('Error: invalid --pending-ttl "0d": use a whole number of minutes, '
                               "hours or days, such as 7d\n")


# Holds N connections to PORT open from 127.0.0.1, says "ready" once they are up, and lets go of
# them when its standard input closes; several share a flood, each within its descriptor limit
# (its soft limit raised for them: a login's is often 1,024).
HOLDER = """
import resource, socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if hard == resource.RLIM_INFINITY or hard >= n + 64:
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, n + 64), hard))
held = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(n)]
print("ready", flush=True)
sys.stdin.read()
"""


def test_twenty_thousand_idle_connections_leave_room_for_everyone_else(net, tmp_path):
    # The server is given 4,096 descriptors, a fifth of the flood.
    served = Served(net, tmp_path, env={"CORVANE_API_TOKEN": TOKEN},
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096)))
    holders = []
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    each = 5000 if hard == resource.RLIM_INFINITY else min(5000, hard - 64)
    try:
        for _ in range(-(-20000 // each)):
            holders.append(subprocess.Popen([sys.executable, "-c", HOLDER, str(served.port),
                                             str(each)], stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, text=True))
        for h in holders:
            assert h.stdout.readline() == "ready\n"
        # Health and a registration from another network answer, and the server has
        # descriptors left.
        conn = http.client.HTTPConnection("127.0.0.1", served.port, timeout=10,
                                          source_address=("127.0.9.1", 0))
        conn.request("GET", "/api/v1/health")
        assert conn.getresponse().read() == b'{"status":"ok"}\n'
        conn.close()
        assert post(served, "127.0.9.1", TOKEN, brimlet(1))[0] == 201
        open_fds = len(os.listdir(f"/proc/{served.proc.pid}/fd"))
        assert open_fds < 1000, open_fds
    finally:
        for h in holders:
            h.stdin.close()
            h.wait(timeout=60)
        served.stop()
    assert re.search(STAMP + r"closing new connections from 127\.0\.0\.0/24: 128 open from that "
                     "network\n", served.log.read_text())


def test_the_token_is_kept_off_the_command_line(net, tmp_path):
    token_file = tmp_path / "token"
    token_file.write_text(TOKEN + "\n")
    os.chmod(token_file, 0o600)
    served = Served(net, tmp_path, "--token-file", str(token_file))
    try:
        assert post(served, "127.0.0.1", TOKEN, brimlet(1))[0] == 201
    finally:
        served.stop()
    assert "warning" not in served.log.read_text()

    empty = tmp_path / "empty"
    empty.write_text("\n")
    os.chmod(empty, 0o600)
    two = tmp_path / "two"
    two.write_text("a\nb\n")
    os.chmod(two, 0o600)
    env = {"CORVANE_API_TOKEN": None}
    cases = [(["--token-file", str(empty)], f"token file {empty} is empty"),
             (["--token-file", str(two)], f"token file {two} must hold the token alone, on one line"),
             (["--token-file", str(tmp_path / "none")],
              f"reading token file: open {tmp_path / 'none'}: No such file or directory"),
             (["--token", "t", "--token-file", str(token_file)],
              "--token and --token-file cannot be used together")]
    os.chmod(token_file, 0o640)
    cases.append((["--token-file", str(token_file)],
                  f"reading token file: {token_file} is open to other users (mode 0640): chmod 600 "
                  f"{token_file}"))
    for args, message in cases:
        r = net.run("serve", *args, env=env)
        assert (r.returncode, r.stderr.split("\n")[0]) == (1, "Error: " + message), args
    if os.geteuid() == 0:
        os.chmod(token_file, 0o600)
        os.chown(token_file, NOBODY, NOBODY)
        r = net.run("serve", "--token-file", str(token_file), env=env)
        assert r.stderr.startswith(f"Error: reading token file: {token_file} belongs to uid "
                                   f"{NOBODY}, not to uid 0 that reads it: chown it\n")
