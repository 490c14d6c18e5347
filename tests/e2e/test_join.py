"""`corvane join` on member machines of their own (network namespaces with their own
/etc/wireguard and machine id) against a real hub: its API served over HTTPS with a self-signed
certificate, its apply run as the apply unit runs it whenever the API asks, wireguard-go tunnels.
A venue joins with its invitation file; a pin that does not match is refused; a unit joins with
the API token, waits for its approval and is killed after each step; a refresh follows the hub
to a new port; a copied state is refused until reset. No systemd runs here: join brings the
tunnel up with wg-quick. Run through ./run."""
import os
import re
import shutil
import signal
import stat
import threading

import pytest
import yaml

from hubnet import API, HUB_IP, HUB_TUNNEL, ApiHub, Machine
from lan import sh, wait_for

def read_until(process, pattern):
    """The lines of a background join up to the first that matches `pattern`, and the match."""
    lines = []
    for line in process.stdout:
        lines.append(line)
        if m := re.search(pattern, line):
            return m, lines
    raise AssertionError(f"join ended before {pattern!r}:\n{''.join(lines)}")


def group_alive(pgid):
    """Whether a process of the group still runs (a zombie does not; this PID namespace's
    first process, the test itself, never reaps the orphans)."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[2]) == pgid:
            return True
    return False


def kill_job(process):
    """Kills the join and everything it started in its group, as a terminal's ^C or a crash of
    the machine would stop them; waits until no process of the group is left."""
    os.killpg(process.pid, signal.SIGKILL)
    process.wait()
    process.stdout.close()
    wait_for("the killed group to be gone", lambda: not group_alive(process.pid))


class Scanner:
    """The command lines and environments of every process that runs while it watches: what
    any local user could read in /proc."""

    def __init__(self, hub):
        self.skip = {os.getpid(), hub.server.pid}  # the API's own token is in its environment
        self.seen = set()
        self.stop = threading.Event()

    def __enter__(self):
        self.thread = threading.Thread(target=self.scan, daemon=True)
        self.thread.start()
        return self

    def scan(self):
        while not self.stop.is_set():
            for pid in os.listdir("/proc"):
                if not pid.isdigit() or int(pid) in self.skip:
                    continue
                for what in ("cmdline", "environ"):
                    try:
                        with open(f"/proc/{pid}/{what}", "rb") as f:
                            self.seen.add(f.read().replace(b"\0", b" ").decode(errors="replace"))
                    except OSError:
                        pass

    def __exit__(self, *_):
        self.stop.set()
        self.thread.join()

    def assert_never_shown(self, *secrets):
        # The scan saw join's children: the tools it ran are among the command lines.
        for tool in ("wg-quick up", "ping -c 1"):
            assert any(tool in line for line in self.seen), (tool, len(self.seen))
        for secret in secrets:
            assert secret and not any(secret in line for line in self.seen), secret


@pytest.fixture(scope="module")
def hub():
    n = ApiHub()
    try:
        yield n
        assert n.unit.failures == []
    finally:
        n.close()


def requests_of(hub, peer_type, name):
    path = os.path.join(hub.work, "requests.yaml")
    reqs = yaml.safe_load(open(path))["requests"] if os.path.exists(path) else []
    return [r for r in reqs if (r["peer_type"], r["name"]) == (peer_type, name)]


def member_key(hub, group, key):
    records = yaml.safe_load(open(hub.mesh)).get(group) or []
    return [r["public_key"] for r in records if str(r.get("name", r.get("id"))) == key]


def test_a_venue_joins_with_its_invitation_and_reaches_the_hub(hub):
    north = hub.north = Machine(hub, "north", "192.0.2.11")
    invitation = hub.north_invitation = os.path.join(hub.work, "north.invitation")
    made = hub.corvane("invite", "venue", "north", "--location", "North Quay", "--guard",
                       "linuxvm", "--api-url", API, "--tls-cert", hub.cert, "--output-file",
                       invitation).stdout
    assert f"\n  corvane join {invitation}\n" in made
    assert stat.S_IMODE(os.stat(invitation).st_mode) == 0o600
    token = re.search(r"^token: (\w+)$", open(invitation).read(), re.M).group(1)

    with Scanner(hub) as scan:
        r = north.join(invitation)
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    patterns = [
        r"Key pair made on this machine; its public key: \S{43}=",
        rf'Registered venue "north" at {API}: request req-[0-9a-f]{{8}}, approved',
        r"Configuration written: /etc/wireguard/corvane0\.conf",
        r"Tunnel up: wg-quick up corvane0",
        rf"Handshake with the hub at {HUB_IP}:51820 after \d+\.\ds",
        rf"Reply from the hub at {HUB_TUNNEL} after \d+\.\ds",
        rf'Joined: venue "north" has 10\.10\.1\.1/32 and reaches the hub {HUB_TUNNEL} through '
        rf"corvane0 \({HUB_IP}:51820\)\.",
    ]
    assert len(lines) == len(patterns), r.stdout
    for line, pattern in zip(lines, patterns):
        assert re.fullmatch(pattern, line), (line, pattern)

    state = north.saved()
    conf_path = os.path.join(north.etc, "corvane0.conf")
    conf = open(conf_path).read()
    assert f"\nPrivateKey = {state['private_key']}\n" in conf and "<VENUE" not in conf
    assert stat.S_IMODE(os.stat(conf_path).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(north.state).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(os.path.join(north.state, "corvane0.yaml")).st_mode) == 0o600
    assert "invitation_token" not in state and state["config_written"] is True
    assert member_key(hub, "venues", "north") == [state["public_key"]]
    # The Linux VM box forwards its LAN, as the hooks of its configuration say.
    assert sh("ip", "netns", "exec", north.ns, "sysctl", "-n",
              "net.ipv4.ip_forward").stdout.strip() == "1"
    scan.assert_never_shown(token, state["request_token"], state["private_key"])
    assert "Error" not in open(os.path.join(hub.work, "serve.log")).read()

    # Run again, it finds everything done: the same key, request and file, the tunnel kept.
    again = north.join(invitation)
    assert again.returncode == 0, again.stdout + again.stderr
    assert "Going on with the enrolment begun earlier; its public key: " + state["public_key"] \
        in again.stdout
    assert "Configuration unchanged: /etc/wireguard/corvane0.conf\n" in again.stdout
    assert "Tunnel corvane0 already up with this configuration\n" in again.stdout
    assert len(requests_of(hub, "venue", "north")) == 1
    assert north.saved() == state


def test_a_pin_that_does_not_match_is_refused_and_the_invitation_stays_open(hub):
    stray = Machine(hub, "stray", "192.0.2.12")
    invitation = os.path.join(hub.work, "stray.invitation")
    hub.corvane("invite", "brimlet", "20", "--api-url", API, "--tls-cert", hub.other_cert,
                "--output-file", invitation)
    r = stray.join("--interface", "wgstray", invitation)
    assert r.returncode == 1
    assert r.stderr.startswith(
        f"Error: the server at {API} is not the hub this invitation was made for: its "
        "certificate's key does not match the invitation's pin, so nothing was sent to it and "
        "the invitation stays open."), r.stderr
    assert re.search(r"^inv-\w+ +brimlet +20 +open ", hub.corvane("invite", "list").stdout, re.M)
    assert requests_of(hub, "brimlet", "20") == []
    assert os.listdir(stray.etc) == []
    assert stray.link("wgstray").returncode != 0


def test_with_the_api_token_a_unit_waits_for_approval_and_survives_a_kill_after_each_step(hub):
    unit = Machine(hub, "b7", "192.0.2.13")
    args = ("--api-url", API, "--token-file", hub.token_file, "--interface", "wgb7", "brimlet",
            "7")
    # No pin on this road: the hub's certificate is verified, here against itself.
    trust = {"SSL_CERT_FILE": hub.cert}
    with Scanner(hub) as scan:
        # 1. Killed with its key saved: the hub is stopped, so the registration is not out yet.
        hub.server.send_signal(signal.SIGSTOP)
        try:
            job = unit.start(*args, env=trust)
            wait_for("the saved key", lambda: "private_key" in unit.saved("wgb7"))
            kill_job(job)
        finally:
            hub.server.send_signal(signal.SIGCONT)
        key = unit.saved("wgb7")["public_key"]
        assert requests_of(hub, "brimlet", "7") == []

        # 2. Killed while it waits for the operator.
        job = unit.start(*args, env=trust)
        m, lines = read_until(job, r"^Waiting for the operator to approve request (req-\w+); "
                                   r"on the hub: corvane requests approve (req-\w+)$")
        rid = m.group(1)
        assert m.group(2) == rid
        assert lines[0] == f"Going on with the enrolment begun earlier; its public key: {key}\n"
        assert lines[1] == f'Registered brimlet "7" at {API}: request {rid}, pending\n'
        kill_job(job)
        [filed] = requests_of(hub, "brimlet", "7")
        assert (filed["id"], filed["status"], filed["public_key"]) == (rid, "pending", key)

        # 3. Approved from another process while it waits again; killed with its configuration
        # written, wg-quick under way.
        job = unit.start(*args, env=trust)
        read_until(job, rf"^Registered earlier: request {rid}$")
        read_until(job, r"^Waiting for the operator")
        hub.corvane("requests", "approve", rid, "--auto-apply", on_hub=True)
        read_until(job, r"^Configuration written: /etc/wireguard/wgb7\.conf$")
        kill_job(job)

        # 4. The last run finishes: one request, one member, one key, the tunnel up.
        done = unit.join(*args, env=trust)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Registered earlier: request " + rid in done.stdout
    assert re.search(rf"^Reply from the hub at {HUB_TUNNEL} after ", done.stdout, re.M)
    assert [r["id"] for r in requests_of(hub, "brimlet", "7")] == [rid]
    assert member_key(hub, "brimlet", "7") == [key]
    assert unit.saved("wgb7")["public_key"] == key
    assert sh("ip", "netns", "exec", unit.ns, "wg", "show", "wgb7",
              "public-key").stdout.strip() == key
    scan.assert_never_shown(hub.token, unit.saved("wgb7")["request_token"])


def test_refresh_follows_the_hub_to_a_new_port_and_keeps_the_key(hub):
    north = hub.north
    in_north = ("ip", "netns", "exec", north.ns)
    key = sh(*in_north, "wg", "show", "corvane0", "public-key").stdout
    index = north.link("corvane0").stdout.split(":")[0]
    with open(hub.mesh) as f:
        text = f.read()
    with open(hub.mesh, "w") as f:
        f.write(text.replace("    listen_port: 51820\n", "    listen_port: 51821\n"))
    hub.corvane("apply", on_hub=True)
    assert sh("ip", "netns", "exec", hub.hub, "wg", "show", "wg0",
              "listen-port").stdout.strip() == "51821"

    r = north.join("--refresh")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout == (
        'corvane0: the hub\'s configuration for venue "north" changed:\n'
        f"  - Endpoint = {HUB_IP}:51820\n"
        f"  + Endpoint = {HUB_IP}:51821\n"
        "  put in effect without a drop: wg syncconf corvane0\n")
    assert sh(*in_north, "wg", "show", "corvane0", "endpoints").stdout.strip().endswith(
        f"{HUB_IP}:51821")
    assert sh(*in_north, "wg", "show", "corvane0", "public-key").stdout == key
    assert north.link("corvane0").stdout.split(":")[0] == index  # never taken down
    assert sh(*in_north, "ping", "-c", "1", "-W", "2", HUB_TUNNEL, check=False).returncode == 0
    assert north.join("--refresh").stdout == "corvane0: configuration unchanged\n"

    # A member the operator disabled is told so, and its tunnel is left as it is.
    hub.corvane("venue", "disable", "north")
    try:
        off = north.join("--refresh")
        assert off.returncode == 1
        assert off.stderr.startswith(
            'corvane0: the hub gives no configuration to venue "north" (venue "north" is '
            "disabled): corvane0 left as it is\n"), off.stderr
        assert north.link("corvane0").stdout.split(":")[0] == index
    finally:
        hub.corvane("venue", "enable", "north")


def test_a_copied_state_is_refused_and_reset_starts_afresh(hub):
    north = hub.north
    clone = Machine(hub, "clone", "192.0.2.14")
    shutil.copytree(north.state, clone.state)
    for args in ([hub.north_invitation], ["--refresh"]):
        r = clone.join(*args)
        assert r.returncode == 1, args
        assert re.search(r"was made on another machine \(machine id \w+, this one is \w+\)",
                         r.stderr), r.stderr
        assert "corvane join --reset" in r.stderr
    assert os.listdir(clone.etc) == []

    r = clone.join("--reset")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith('Forgot the enrolment of corvane0 as venue "north" (')
    assert os.listdir(clone.state) == []
    assert north.saved()  # the original's own state is untouched

    # Afresh: a new key for a new member, this time a router's configuration handed over.
    invitation = os.path.join(hub.work, "q55.invitation")
    hub.corvane("invite", "quennet", "55", "--api-url", API, "--tls-cert", hub.cert,
                "--output-file", invitation)
    out = os.path.join(hub.work, "q55.conf")
    r = clone.join("--output-file", out, invitation)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines()[-1].startswith('The configuration of quennet "55" (10.10.55.1/32')
    conf = open(out).read()
    assert stat.S_IMODE(os.stat(out).st_mode) == 0o600
    private = re.search(r"^PrivateKey = (\S+)$", conf, re.M).group(1)
    assert private != north.saved()["private_key"] and "<QUENNET" not in conf
    public = sh("wg", "pubkey", input=private + "\n").stdout.strip()
    assert member_key(hub, "quennet", "55") == [public]
    assert os.listdir(clone.state) == []  # its key lives in that file only
    assert clone.link("corvane0").returncode != 0
