"""The Debian package on a booted Debian 12 system, as an operator meets it: installed with
apt-get, the hardened service started, the API used over HTTP and HTTPS, the service killed,
stopped, upgraded and rebooted, the package removed and purged. The checks run in file order,
each on the state the previous one left; the first failure ends the run."""

import pathlib
import re
import shutil
import subprocess

import pytest

UNIT = "corvane-serve.service"
UNIT_FILE = "/usr/lib/systemd/system/" + UNIT
SETTINGS = "/etc/default/corvane"
STATE = "/var/lib/corvane"
MESH = STATE + "/mesh.yaml"
REQUESTS = STATE + "/requests.yaml"
METRICS = "corvane-metrics"
TEXTFILES = "/var/lib/prometheus/node-exporter"
APT = ["apt-get", "-y", "-q", "--no-install-recommends", "-o", "DPkg::Lock::Timeout=60"]
# `systemd-analyze security` of the unit before its writes were confined (systemd 252).
MAX_EXPOSURE = 1.9
HERE = pathlib.Path(__file__).parent


@pytest.fixture(scope="module")
def debs(machine, packages):
    return packages.copy_into(machine)


def corvane(machine, *args, check=True):
    return machine.run("env", "CORVANE_MESH=" + MESH, "corvane", *args, check=check)


def curl(machine, url, *args):
    return machine.run("curl", "-sS", "-m", "10", *args, url, check=False)


def token(machine):
    text = machine.path(SETTINGS).read_text()
    return re.search(r"^CORVANE_API_TOKEN=(\S+)$", text, re.M).group(1)


def set_serve_flags(machine, flags):
    settings = machine.path(SETTINGS)
    settings.write_text(re.sub(r"^CORVANE_SERVE_FLAGS=.*$", f'CORVANE_SERVE_FLAGS="{flags}"',
                               settings.read_text(), flags=re.M))


def wait_healthy(machine, base, *curl_args):
    machine.wait_for(f"{UNIT} to answer on {base}", lambda: curl(
        machine, base + "/api/v1/health", *curl_args).stdout == '{"status":"ok"}\n')


def wait_active(machine):
    machine.wait_for(f"{UNIT} to be active",
                     lambda: machine.prop(UNIT, "ActiveState") == "active")


def veth_namespace(machine, name, link, ours, theirs):
    """A network namespace joined to this system by a veth pair: `link` here with address
    `ours`, eth0 in the namespace with `theirs` (both /24)."""
    machine.sh(f"""set -e
      ip netns add {name}
      ip link add {link} type veth peer name eth0 netns {name}
      ip addr add {ours}/24 dev {link}
      ip link set {link} up
      ip -n {name} addr add {theirs}/24 dev eth0
      ip -n {name} link set eth0 up
      ip -n {name} link set lo up""")


def registration_round(machine, base, name, key, *curl_args):
    """A member registers, the operator approves, the member polls and fetches its config."""
    body = '{"peer_type":"brimlet","name":"%s","public_key":"%s"}' % (name, key)
    reg = curl(machine, base + "/api/v1/register", "-w", "\n%{http_code}",
               "-H", "Authorization: Bearer " + token(machine),
               "-H", "Content-Type: application/json", "--data-binary", body, *curl_args)
    answer, code = reg.stdout.rsplit("\n", 1)
    assert code == "201", reg.stdout + reg.stderr
    request_token, rid = re.fullmatch(
        r'\{"token":"([0-9a-f]{64})","id":"(req-[0-9a-f]{8})","status":"pending"\}\n',
        answer).groups()
    assert rid in corvane(machine, "requests", "list").stdout
    status = base + f"/api/v1/register/{request_token}/status"
    assert curl(machine, status, *curl_args).stdout == '{"status":"pending"}\n'
    corvane(machine, "requests", "approve", rid)
    approved = curl(machine, status, *curl_args).stdout
    assert re.fullmatch(r'\{"status":"approved","address":"10\.10\.100\.\d+/32"\}\n', approved)
    config = curl(machine, base + f"/api/v1/register/{request_token}/config", *curl_args).stdout
    assert "\n[Interface]\n" in config and "\n[Peer]\n" in config, config


def test_install(machine, debs):
    machine.run(*APT, "install", debs[0])
    assert machine.run("corvane", "version").stdout.startswith("corvane v")
    # Installed, not enabled, and a first installation starts nothing.
    assert machine.prop(UNIT, "UnitFileState") == "disabled"
    assert machine.prop(UNIT, "ActiveState") == "inactive"


def test_settings_file_and_data_directory(machine):
    modes = machine.run("stat", "-c", "%n %a %U:%G", SETTINGS, STATE).stdout.splitlines()
    assert modes == [f"{SETTINGS} 600 root:root", f"{STATE} 700 root:root"]
    assert re.fullmatch("[0-9a-f]{64}", token(machine))


def test_unit_verifies(machine):
    # --man=no: the minimal system has no man; the package test checks the page on this machine.
    verify = machine.run("systemd-analyze", "verify", "--man=no", UNIT_FILE)
    assert verify.stderr == ""


def test_exposure(machine):
    report = machine.run("systemd-analyze", "security", "--no-pager", UNIT).stdout
    score = float(re.search(rf"Overall exposure level for {UNIT}: ([0-9.]+)", report).group(1))
    assert score <= MAX_EXPOSURE, report


def test_without_inventory_the_service_gives_up(machine):
    machine.run("systemctl", "start", UNIT)
    machine.wait_for(f"{UNIT} to stop restarting",
                     lambda: machine.prop(UNIT, "ActiveState") == "failed", timeout=120)
    runs = machine.journal(UNIT).count(f"Error: mesh file not found: {MESH} "
                                       "(run 'corvane hub init' first)\n")
    assert runs == 5
    status = machine.run("systemctl", "status", "--no-pager", UNIT, check=False).stdout
    assert "Start request repeated too quickly." in status, status
    # What README's troubleshooting table says to do once the inventory exists.
    machine.run("systemctl", "reset-failed", UNIT)
    assert machine.prop(UNIT, "ActiveState") == "inactive"


def test_hub_init(machine):
    corvane(machine, "hub", "init", "--hostname", "hub.example.test")
    assert machine.path(MESH).is_file()


def test_service_starts_with_full_hardening(machine):
    machine.run("systemctl", "start", UNIT)
    wait_healthy(machine, "http://127.0.0.1:8080")
    status = machine.status_fields(machine.main_pid(UNIT))
    assert status["Uid"].split() == ["0"] * 4
    # Root without capabilities, but binding ports below 1024.
    for field in ("CapPrm", "CapEff", "CapBnd"):
        assert status[field] == "0000000000000400", (field, status[field])
    assert status["CapInh"] == status["CapAmb"] == "0000000000000000"
    assert status["NoNewPrivs"] == "1"
    assert status["Seccomp"] == "2"  # a filter


def test_registration_over_http(machine):
    registration_round(machine, "http://127.0.0.1:8080", "7", "B" * 42 + "A=")


def test_requests_file_is_private(machine):
    assert machine.run("stat", "-c", "%a", REQUESTS).stdout.strip() == "600"


def test_registration_over_https(machine):
    pki = "/etc/corvane"
    ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
    machine.sh(f"""set -e
      mkdir -p {pki} && cd {pki} && umask 077
      openssl req -x509 {ec} -keyout ca.key -out ca.pem -days 2 -subj '/CN=throw-away CA'
      openssl req {ec} -keyout api.key -out api.csr -subj /CN=127.0.0.1
      printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > api.ext
      openssl x509 -req -in api.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
        -extfile api.ext -out api.pem""")
    set_serve_flags(machine, f"--listen 127.0.0.1:8443 --tls-cert {pki}/api.pem "
                             f"--tls-key {pki}/api.key")
    machine.run("systemctl", "restart", UNIT)
    ca = ["--cacert", f"{pki}/ca.pem"]
    wait_healthy(machine, "https://127.0.0.1:8443", *ca)
    registration_round(machine, "https://127.0.0.1:8443", "8", "C" * 42 + "A=", *ca)
    assert "TLS: certificate /etc/corvane/api.pem" in machine.journal(UNIT)


def writable_dirs(machine, unit):
    """Where a process in the sandbox of `unit` can create files, from a copy of the unit that runs
    write-probe instead of its own command. Checks on the way that /tmp and /var/tmp, if the
    probe could write them, were private to it."""
    probe_unit = "write-probe-" + unit
    shutil.copy(HERE / "write-probe", machine.path("/usr/local/bin/corvane-write-probe"))
    tried = "/run /run/lock /dev/shm /etc /var/lib /root /usr /var/log /var/cache /srv /opt"
    text = machine.run("systemctl", "cat", unit).stdout
    text = re.sub(r"^ExecStart=.*$", f"ExecStart=/bin/sh /usr/local/bin/corvane-write-probe {tried}",
                  text, flags=re.M)
    text = re.sub(r"^(Type|Restart)=.*\n", "", text, flags=re.M) + "[Service]\nType=oneshot\n"
    machine.write("/run/systemd/system/" + probe_unit, text)
    machine.run("systemctl", "daemon-reload")
    machine.run("systemctl", "start", probe_unit)
    writable = re.findall(r"^writable (\S+)$", machine.journal(probe_unit), re.M)
    for tmp in ("/tmp", "/var/tmp"):
        assert machine.run("test", "-e", tmp + "/.corvane-private-tmp", check=False).returncode == 1
    machine.run("rm", "/run/systemd/system/" + probe_unit)
    machine.run("systemctl", "daemon-reload")
    return writable


def test_writes_are_confined_to_the_inventory(machine):
    assert writable_dirs(machine, UNIT) == ["/tmp", "/var/lib/corvane", "/var/tmp"]


def test_killed_service_is_restarted(machine):
    pid = machine.main_pid(UNIT)
    machine.run("kill", "-9", str(pid))
    machine.wait_for("a new main process", lambda: machine.main_pid(UNIT) not in (0, pid),
                     timeout=30)
    wait_healthy(machine, "https://127.0.0.1:8443", "--cacert", "/etc/corvane/ca.pem")


def test_stop_is_clean(machine):
    machine.run("systemctl", "stop", UNIT)
    assert machine.prop(UNIT, "ActiveState") == "inactive"
    assert machine.prop(UNIT, "Result") == "success"


def test_upgrade_restarts_a_running_service(machine, debs, packages):
    # The starts above fill the start limit's minute; an operator's upgrade comes later. (Once
    # unloaded, a stopped unit has forgotten them anyway, and reset-failed finds nothing.)
    machine.run("systemctl", "reset-failed", UNIT, check=False)
    set_serve_flags(machine, "--listen 127.0.0.1:8080")
    machine.run("systemctl", "start", UNIT)
    for command in (["install", "--reinstall", debs[0]], ["install", debs[1]]):
        before = machine.main_pid(UNIT)
        machine.run(*APT, *command)
        wait_active(machine)
        after = machine.main_pid(UNIT)
        assert after != before, command
        assert machine.exe(after) == "/usr/bin/corvane", command  # not "... (deleted)"
        wait_healthy(machine, "http://127.0.0.1:8080")
    installed = machine.run("dpkg-query", "-W", "-f", "${Version}", "corvane").stdout
    assert installed == packages.newer_version


def test_upgrade_leaves_a_stopped_service_stopped(machine, debs):
    machine.run("systemctl", "stop", UNIT)
    machine.run(*APT, "install", "--reinstall", debs[1])
    assert machine.prop(UNIT, "ActiveState") == "inactive"


def test_enabled_service_runs_after_reboot(machine):
    machine.run("systemctl", "enable", UNIT)
    machine.reboot()
    wait_active(machine)
    wait_healthy(machine, "http://127.0.0.1:8080")


# The checks of further units of the package go here, while the service runs on an inventory:
# each starts its unit and looks at what it did, and proves its sandbox with writable_dirs().


def test_apply_brings_up_wg0(machine):
    applied = corvane(machine, "apply")
    assert "[#] wireguard-go wg0" in applied.stderr, applied.stderr
    assert len(machine.run("wg", "show", "wg0", "peers").stdout.split()) == 2


def test_metrics_timer_writes_the_textfile(machine):
    machine.run("mkdir", "-p", TEXTFILES)
    machine.run("systemctl", "start", METRICS + ".timer")
    prom = machine.path(TEXTFILES + "/corvane.prom")
    machine.wait_for("corvane.prom", prom.exists, timeout=30)
    machine.wait_for(f"{METRICS} to finish",
                     lambda: machine.prop(METRICS + ".service", "ActiveState") == "inactive")
    assert machine.prop(METRICS + ".service", "Result") == "success"
    assert prom.stat().st_mode & 0o777 == 0o644  # the node exporter reads it as its own user
    assert sorted(p.name for p in prom.parent.iterdir()) == ["corvane.prom"]
    text = prom.read_text()
    assert 'corvane_members{type="brimlet"} 2\n' in text, text
    assert len(re.findall(r"^wireguard_latest_handshake_seconds\{", text, re.M)) == 2, text
    checked = subprocess.run(["promtool", "check", "metrics"], input=text, text=True,
                             capture_output=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    # Started again every 30 seconds.
    assert machine.prop(METRICS + ".timer", "ActiveState") == "active"
    assert machine.prop(METRICS + ".timer", "NextElapseUSecMonotonic") not in ("", "0")


def test_metrics_writes_are_confined_to_the_textfiles(machine):
    machine.run("systemctl", "stop", METRICS + ".timer")
    assert writable_dirs(machine, METRICS + ".service") == ["/tmp", TEXTFILES, "/var/tmp"]


APPLY = "corvane-apply.service"
APPLY_PATH = "corvane-apply.path"
APPLY_REQUEST = STATE + "/.corvane.apply"


def test_apply_unit_lets_a_bring_up_run_its_hooks(machine):
    """Where wg0 is down, the apply unit's `corvane apply` brings it up with wg-quick, which runs
    the hub configuration's PostUp commands (forwarding on, the FORWARD rule), and PostDown when
    it goes down: the unit's sandbox lets them through. They run here in the unit in place of the
    apply: wg0 itself cannot come up inside it on this machine, which has no WireGuard kernel
    module, only wireguard-go, a daemon that would not outlive the unit."""
    conf = corvane(machine, "export").stdout
    hooks = re.findall(r"^Post(?:Up|Down) = (.*)$", conf, re.M)
    assert any(h.startswith("sysctl -w ") for h in hooks), conf
    dropin = f"/run/systemd/system/{APPLY}.d/hooks.conf"
    machine.run("mkdir", "-p", dropin.rsplit("/", 1)[0])
    machine.write(dropin, "[Service]\nExecStartPre=\nExecStart=\n"
                  + "".join(f"ExecStart=/bin/sh -c '{h}'\n" for h in hooks))
    machine.run("sysctl", "-q", "-w", "net.ipv4.ip_forward=0")
    try:
        machine.run("systemctl", "daemon-reload")
        started = machine.run("systemctl", "start", APPLY, check=False)
        assert started.returncode == 0, started.stderr + machine.journal(APPLY)
        assert machine.prop(APPLY, "Result") == "success"
        assert machine.run("sysctl", "-n", "net.ipv4.ip_forward").stdout.strip() == "1"
    finally:
        machine.run("rm", "-r", dropin.rsplit("/", 1)[0])
        machine.run("systemctl", "daemon-reload")
        machine.run("systemctl", "reset-failed", APPLY, check=False)


def test_invited_members_are_applied_through_the_path_unit(machine):
    """The whole road of an invitation on the running wg0: members register, the server leaves
    the apply request, the path unit starts the apply service, and a member's tunnel carries
    traffic to the hub without anyone applying by hand."""
    assert machine.prop(APPLY_PATH, "UnitFileState") == "disabled"
    starts = machine.journal(APPLY).count("Starting " + APPLY)  # by the checks before
    set_serve_flags(machine, "--listen :8080 --auto-apply")
    machine.run("systemctl", "restart", UNIT)
    wait_healthy(machine, "http://127.0.0.1:8080")
    # Without the path unit nothing would apply: the server says so as it starts, and once the
    # path unit runs it has nothing to say.
    warning = ("warning: --auto-apply, but corvane-apply.path is inactive: members taken in by "
               "invitation reach wg0 only with the next \"corvane apply\"")
    assert machine.journal(UNIT).count(warning) == 1, machine.journal(UNIT)
    machine.run("systemctl", "enable", "--now", APPLY_PATH)
    machine.run("systemctl", "restart", UNIT)
    wait_healthy(machine, "http://127.0.0.1:8080")
    assert machine.journal(UNIT).count(warning) == 1
    # The member's machine: a network namespace joined to the hub by a veth pair.
    veth_namespace(machine, "member", "hub0", "192.168.77.1", "192.168.77.2")
    machine.sh("echo '192.168.77.1 hub.example.test' >> /etc/hosts")
    in_member = ["ip", "netns", "exec", "member"]
    private = machine.run(*in_member, "wg", "genkey").stdout.strip()
    keys = [machine.run(*in_member, "wg", "pubkey", input=private + "\n").stdout.strip()]
    keys += [chr(ord("D") + i) * 42 + "A=" for i in range(5)]
    # A burst: six members, each with its own invitation, register at the same moment.
    script = []
    for i, key in enumerate(keys):
        out = corvane(machine, "invite", "brimlet", f"invited-{i}", "--api-url",
                      "http://192.168.77.1:8080").stdout
        line = re.search(r"^  (curl .*)$", out, re.M).group(1)
        script.append(f"(PUBLIC_KEY={key}; ip netns exec member {line} > /tmp/answer-{i}) &")
    machine.sh("\n".join(script + ["wait"]))
    answers = [machine.run("cat", f"/tmp/answer-{i}").stdout for i in range(len(keys))]
    assert all('"status":"approved"' in a for a in answers), answers
    token = re.search(r'"token":"([0-9a-f]{64})"', answers[0]).group(1)

    try:
        machine.wait_for(f"{APPLY} to have taken the request", lambda: (
            not machine.path(APPLY_REQUEST).exists()
            and machine.prop(APPLY, "ActiveState") in ("inactive", "failed")
            and machine.journal(APPLY).count("Starting " + APPLY) > starts), timeout=30)
    except AssertionError as e:
        states = {u: machine.prop(u, "ActiveState") for u in (APPLY, APPLY_PATH)}
        raise AssertionError(f"{e}: {states}, request there: "
                             f"{machine.path(APPLY_REQUEST).exists()}\n"
                             f"{machine.journal(APPLY_PATH)}{machine.journal(APPLY)}") from e
    assert machine.prop(APPLY, "Result") == "success", machine.journal(APPLY)
    journal = machine.journal(APPLY)
    assert 1 <= journal.count("Starting " + APPLY) - starts <= 3, journal
    # Synchronised in place: every member is a peer of the running wg0.
    peers = machine.run("wg", "show", "wg0", "peers").stdout.split()
    assert set(keys) <= set(peers), peers

    config = machine.run(*in_member, "curl", "-sSf",
                         f"http://192.168.77.1:8080/api/v1/register/{token}/config").stdout
    machine.write("/root/wgm.conf", config.replace("<BRIMLET_PRIVATE_KEY>", private))
    machine.run("chmod", "600", "/root/wgm.conf")
    machine.run(*in_member, "wg-quick", "up", "/root/wgm.conf")
    # Through the tunnel to the hub's own tunnel address, where the API also listens.
    machine.wait_for("the API through the member's tunnel", lambda: machine.run(
        *in_member, "curl", "-sS", "-m", "3", "http://10.10.0.1:8080/api/v1/health",
        check=False).stdout == '{"status":"ok"}\n')
    handshakes = machine.run("wg", "show", "wg0", "latest-handshakes").stdout
    assert re.search(rf"^{re.escape(keys[0])}\t[1-9]\d*$", handshakes, re.M), handshakes

    assert machine.prop(APPLY, "CapabilityBoundingSet") == "cap_net_admin"
    assert writable_dirs(machine, APPLY) == ["/etc/wireguard", "/tmp", "/var/lib/corvane",
                                             "/var/tmp"]
    machine.run(*in_member, "wg-quick", "down", "/root/wgm.conf")
    machine.run("ip", "netns", "del", "member")
    machine.run("systemctl", "disable", "--now", APPLY_PATH)


def test_standby_copy_starts_on_each_save(machine):
    """The standby's copy unit: its path unit starts the service within a second or two of a
    save (an atomic rename of mesh.yaml); the service does nothing on a pair's backup, and on the
    primary says what it lacks when no peer is set."""
    service, path = "corvane-standby.service", "corvane-standby.path"
    record = STATE + "/.corvane.standby"
    assert machine.prop(path, "UnitFileState") == "disabled"
    machine.write(record, "role: backup\nsince: 2027-01-02T10:00:00Z\n")
    machine.run("systemctl", "enable", "--now", path)
    try:
        for role, name, result in (("backup", "copied-a", "success"),
                                   ("primary", "copied-b", "exit-code")):
            machine.write(record, f"role: {role}\nsince: 2027-01-02T10:00:00Z\n")
            starts = machine.journal(service).count("Starting " + service)
            corvane(machine, "brimlet", "add", name)
            machine.wait_for(f"{service} after the save", lambda: (
                machine.journal(service).count("Starting " + service) > starts
                and machine.prop(service, "ActiveState") in ("inactive", "failed")), timeout=5)
            assert machine.prop(service, "Result") == result, machine.journal(service)
        assert "CORVANE_STANDBY_PEER is not set" in machine.journal(service)
    finally:
        machine.run("systemctl", "disable", "--now", path)
        machine.run("systemctl", "reset-failed", service, check=False)
        machine.run("rm", "-f", record, STATE + "/endpoints")
        for name in ("copied-a", "copied-b"):
            corvane(machine, "brimlet", "remove", name, check=False)


JOIN_REFRESH = "corvane-join-refresh"


def test_a_member_joins_by_itself_and_its_refresh_unit_follows_the_hub(machine):
    """This system as a member: another hub in a network namespace of its own serves its API over
    HTTPS; `corvane join` brings the member's tunnel up through systemd's wg-quick@ unit, and
    the refresh unit, in its sandbox, moves it to the hub's new port without a drop."""
    assert machine.prop(JOIN_REFRESH + ".timer", "UnitFileState") == "disabled"
    hub, mesh = "/root/hub2", "/root/hub2/mesh.yaml"
    in_hub = ["ip", "netns", "exec", "hub2"]
    # This system's own wg0 holds the hub address that the member's tunnel leads to.
    machine.run("ip", "link", "del", "wg0", check=False)
    veth_namespace(machine, "hub2", "hub2", "192.168.78.2", "192.168.78.1")
    machine.sh(f"""set -e
      mkdir -p -m 0700 /etc/netns/hub2/wireguard {hub}
      cd {hub}
      openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
        -subj /CN=hub2 -keyout api.key -out api.pem 2>/dev/null""")
    hub_corvane = ["env", "CORVANE_MESH=" + mesh, *in_hub, "corvane"]
    try:
        machine.run(*hub_corvane, "hub", "init")
        text = machine.path(mesh).read_text()
        machine.write(mesh, text.replace("    listen_port: 51820\n",
                                         "    listen_port: 51820\n    endpoint: 192.168.78.1\n"))
        machine.run(*hub_corvane, "apply")
        machine.run("systemd-run", "--unit", "hub2-serve", "-E", "CORVANE_MESH=" + mesh,
                    "-E", "CORVANE_API_TOKEN=" + "0" * 64, *in_hub, "/usr/bin/corvane", "serve",
                    "--listen", "192.168.78.1:8443", "--tls-cert", hub + "/api.pem",
                    "--tls-key", hub + "/api.key", "--auto-apply")
        machine.wait_for("the second hub's API", lambda: curl(
            machine, "https://192.168.78.1:8443/api/v1/health", "-k").returncode == 0)
        machine.run("env", "CORVANE_MESH=" + mesh, "corvane", "invite", "brimlet", "30",
                    "--api-url", "https://192.168.78.1:8443", "--tls-cert", hub + "/api.pem",
                    "--output-file", "/root/b30.invitation")
        machine.run("systemd-run", "--unit", "member-join", "--service-type", "oneshot",
                    "--no-block", "corvane", "join", "/root/b30.invitation")
        # The hub's apply unit is this test: it applies once the API asks for it.
        machine.wait_for("the apply request", lambda: machine.path(hub + "/.corvane.apply").exists())
        machine.run(*hub_corvane, "apply")
        machine.wait_for("join to finish", lambda: machine.prop(
            "member-join", "ActiveState") in ("inactive", "failed"))
        joined = machine.journal("member-join")
        assert machine.prop("member-join", "Result") == "success", joined
        assert "Tunnel up: systemctl enable --now wg-quick@corvane0\n" in joined, joined
        assert "Reply from the hub at 10.10.0.1 after " in joined, joined
        assert machine.prop("wg-quick@corvane0", "UnitFileState") == "enabled"
        assert machine.prop("wg-quick@corvane0", "ActiveState") == "active"
        assert machine.run("stat", "-c", "%a", "/etc/wireguard/corvane0.conf").stdout == "600\n"

        # The hub moves to another port; the timer's service follows it without a drop.
        index = machine.run("ip", "-o", "link", "show", "corvane0").stdout.split(":")[0]
        machine.write(mesh, machine.path(mesh).read_text().replace(
            "    listen_port: 51820\n", "    listen_port: 51821\n"))
        machine.run(*hub_corvane, "apply")
        machine.run("systemctl", "start", JOIN_REFRESH + ".service")
        refreshed = machine.journal(JOIN_REFRESH + ".service")
        assert machine.prop(JOIN_REFRESH + ".service", "Result") == "success", refreshed
        assert "  + Endpoint = 192.168.78.1:51821\n" in refreshed, refreshed
        assert "put in effect without a drop: wg syncconf corvane0\n" in refreshed, refreshed
        assert machine.run("wg", "show", "corvane0", "endpoints").stdout.strip().endswith(
            "192.168.78.1:51821")
        assert machine.run("ip", "-o", "link", "show", "corvane0").stdout.split(":")[0] == index
        machine.wait_for("a reply through the tunnel", lambda: machine.run(
            "ping", "-c", "1", "-W", "1", "10.10.0.1", check=False).returncode == 0, timeout=20)
        assert machine.prop(JOIN_REFRESH + ".service", "CapabilityBoundingSet") == "cap_net_admin"
        assert writable_dirs(machine, JOIN_REFRESH + ".service") == ["/etc/wireguard", "/tmp",
                                                                      "/var/tmp"]
    finally:
        machine.run("systemctl", "disable", "--now", "wg-quick@corvane0", check=False)
        machine.run("systemctl", "stop", "hub2-serve", check=False)
        machine.run("systemctl", "reset-failed", "member-join", "hub2-serve", check=False)
        machine.sh("for p in $(ip netns pids hub2); do kill -9 $p; done; ip netns del hub2",
                   check=False)
        machine.run("rm", "-rf", "/etc/netns/hub2", hub, "/var/lib/corvane-join",
                    "/etc/wireguard/corvane0.conf", "/root/b30.invitation")


def test_remove_keeps_settings_and_inventory(machine):
    inventory = {p: machine.path(p).read_bytes() for p in (MESH, REQUESTS)}
    machine.run(*APT, "remove", "corvane")
    assert not machine.path("/usr/bin/corvane").exists()
    # Masked, as Debian's own packages leave a removed package's units: nothing starts it.
    assert machine.prop(UNIT, "LoadState") == "masked"
    assert machine.run("pgrep", "-x", "corvane", check=False).returncode == 1
    assert machine.path(SETTINGS).is_file()
    assert {p: machine.path(p).read_bytes() for p in inventory} == inventory


def test_purge_removes_settings_and_keeps_inventory(machine):
    inventory = {p: machine.path(p).read_bytes() for p in (MESH, REQUESTS)}
    machine.run(*APT, "purge", "corvane")
    assert not machine.path(SETTINGS).exists()
    assert {p: machine.path(p).read_bytes() for p in inventory} == inventory
