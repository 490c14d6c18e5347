"""A standby pair of hubs in network namespaces, shared by the failover test and its benchmark:
two hub hosts on one bridge behind a floating address that real keepalived moves, each with its
own /var/lib/corvane, /etc/wireguard, /etc/default and /run/wireguard (a mount namespace of its
own), sshd for the rsync copies, and members that ping the hub's tunnel address all the time.
Everything the pair runs is what the package ships: the keepalived example, the glue script, the
authorized_keys line; only systemd is stood in for (a systemctl that starts and stops serve).
Run as root inside tests/e2e/run's private mount and PID namespaces."""
import os
import re
import secrets
import shutil
import subprocess
import tempfile

from lan import Lan, sh, wait_for

BIN = os.environ["CORVANE_BIN"]
HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGING = os.path.join(HERE, "../../packaging")
SCRIPT = os.path.realpath(os.path.join(PACKAGING, "standby/corvane-standby"))
FLOATING = "192.0.2.100"
HUB_TUNNEL = "10.10.0.1"
STATE = "/var/lib/corvane"
API_PORT = 8080


FAKE_SYSTEMCTL = """#!/bin/bash
# systemd stands in here for the namespaces: corvane-serve.service is `corvane serve`, started
# with the service's settings and stopped by its pid.
set -e
set -a
. /etc/default/corvane
set +a
pid=/var/lib/corvane/serve.pid
[ "$2" = corvane-serve.service ] || exit 0
case "$1" in
  start) setsid corvane serve $CORVANE_SERVE_FLAGS </dev/null >>/var/lib/corvane/serve.log 2>&1 &
         echo $! >"$pid" ;;
  stop) [ -e "$pid" ] && kill "$(cat "$pid")" 2>/dev/null; rm -f "$pid" ;;
esac
"""


class Host:
    """A machine: its network namespace on the bridge, and for a hub a mount namespace of its own
    in which every command of it runs."""

    def __init__(self, pair, name, ip):
        self.pair, self.name, self.ip = pair, name, ip
        self.ns = pair.add_node(name, ip)
        self.mnt = None

    def inside(self):
        """The command line prefix that runs a program on this host."""
        if self.mnt:
            return ["nsenter", f"--mount={self.mnt}", f"--net=/run/netns/{self.ns}", "--"]
        return ["ip", "netns", "exec", self.ns]

    def run(self, *cmd, check=True, input=None, env=None):
        return sh(*self.inside(), *cmd, check=check, input=input, env=env)

    def popen(self, *cmd, log):
        with open(log, "a") as out:
            return subprocess.Popen([*self.inside(), *cmd], stdout=out, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL, start_new_session=True)


class Hub(Host):
    def __init__(self, pair, name, ip, priority):
        super().__init__(pair, name, ip)
        self.priority = priority
        self.dir = os.path.join(pair.work, name)
        self.state = os.path.join(self.dir, "state")
        for sub in ("state", "wireguard", "default", "bin", "keys"):
            os.makedirs(os.path.join(self.dir, sub), mode=0o700)
        self.mnt = os.path.join("/run", f"cv{pair.tag}-{name}.mnt")
        open(self.mnt, "w").close()
        os.makedirs("/run/wireguard", exist_ok=True)
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        sh("unshare", f"--mount={self.mnt}", "--propagation", "private", "bash", "-c", f"""
            set -e
            mount -t tmpfs -o mode=0755 tmpfs /var/lib
            mkdir -m 0700 {STATE}
            mount --bind {self.state} {STATE}
            mount --bind {self.dir}/wireguard /etc/wireguard
            mount --bind {self.dir}/default /etc/default
            mount -t tmpfs -o mode=0700 tmpfs /run/wireguard
        """)
        os.symlink(BIN, os.path.join(self.dir, "bin/corvane"))
        systemctl = os.path.join(self.dir, "bin/systemctl")
        with open(systemctl, "w") as f:
            f.write(FAKE_SYSTEMCTL)
        os.chmod(systemctl, 0o755)
        self.keepalived = None
        self.sshd = None
        self.sshd_port = 22

    def corvane(self, *args, check=True):
        return self.run("env", f"CORVANE_MESH={STATE}/mesh.yaml", BIN, *args, check=check)

    def standby(self, *args, check=True):
        return self.run(SCRIPT, *args, check=check)

    def settings(self, peer):
        token = self.pair.token
        text = f"""PATH={self.dir}/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
CORVANE_API_TOKEN={token}
CORVANE_MESH={STATE}/mesh.yaml
CORVANE_SERVE_FLAGS="--listen :{API_PORT} --auto-apply"
CORVANE_STANDBY_PEER=root@{peer.ip}
CORVANE_STANDBY_SSH_KEY={self.dir}/keys/id_ed25519
CORVANE_STANDBY_KNOWN_HOSTS={self.dir}/keys/known_hosts
CORVANE_STANDBY_API=yes
CORVANE_STANDBY_API_URL=http://127.0.0.1:{API_PORT}
CORVANE_STANDBY_FLAGS="{self.pair.takeover_flags}"
"""
        with open(os.path.join(self.dir, "default/corvane"), "w") as f:
            f.write(text)

    def start_sshd(self):
        """sshd on the host's own address, taking the other hub's copy key with the shipped
        authorized_keys line (its directory the host's inventory directory)."""
        config = os.path.join(self.dir, "sshd_config")
        with open(config, "w") as f:
            f.write(f"ListenAddress {self.ip}\nHostKey {self.dir}/keys/host_key\n"
                    f"AuthorizedKeysFile {self.dir}/keys/authorized_keys\n"
                    "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                    f"PidFile none\nLogLevel ERROR\n")
        self.sshd = self.popen("/usr/sbin/sshd", "-D", "-e", "-f", config,
                               log=os.path.join(self.dir, "sshd.log"))

        def listening():
            return self.run("bash", "-c", f"echo >/dev/tcp/{self.ip}/22", check=False).returncode == 0
        wait_for("sshd", listening)

    def start_keepalived(self):
        # What the shipped drop-in runs before keepalived starts.
        self.standby("start")
        conf = open(os.path.join(PACKAGING, "standby/keepalived.conf")).read()
        conf = conf.replace("/usr/lib/corvane/corvane-standby", SCRIPT)
        conf = re.sub(r"priority \d+", f"priority {self.priority}", conf)
        conf = re.sub(r"preempt_delay \d+", f"preempt_delay {self.pair.preempt_delay}", conf)
        conf = conf.replace("192.0.2.100/32", f"{FLOATING}/32")
        path = os.path.join(self.dir, "keepalived.conf")
        with open(path, "w") as f:
            f.write(conf)
        # A killed keepalived leaves its pid files, whose numbers may name other processes now.
        for pid in ("keepalived.pid", "vrrp.pid"):
            if os.path.exists(os.path.join(self.dir, pid)):
                os.remove(os.path.join(self.dir, pid))
        self.keepalived = self.popen(
            "keepalived", "--dont-fork", "--log-console", "--log-detail", "--vrrp",
            "--use-file", path, "--pid", f"{self.dir}/keepalived.pid",
            "--vrrp_pid", f"{self.dir}/vrrp.pid", log=os.path.join(self.dir, "keepalived.log"))

    def role(self):
        try:
            text = open(os.path.join(self.state, ".corvane.standby")).read()
        except FileNotFoundError:
            return None
        return re.search(r"^role: (\S+)$", text, re.M).group(1)

    def has_wg0(self):
        return self.run("ip", "link", "show", "wg0", check=False).returncode == 0

    def holds_floating(self):
        out = self.run("ip", "-o", "addr", "show", "dev", "eth0").stdout
        return f" {FLOATING}/" in out

    def kill(self):
        """Every process of the host, at once, without warning."""
        self.pair.kill(self.ns)
        for p in (self.keepalived, self.sshd):
            if p:
                p.wait()
        self.keepalived = self.sshd = None


class Member(Host):
    def __init__(self, pair, name, ip):
        super().__init__(pair, name, ip)
        self.ifname = f"wg{name}"
        self.private_key = None
        self.pinger = None
        self.log = os.path.join(pair.work, f"{name}.ping")

    def up(self, config):
        text = re.sub(r"<[A-Z]+_PRIVATE_KEY>", self.private_key, config)
        path = os.path.join(self.pair.work, f"{self.ifname}.conf")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        self.run("wg-quick", "up", path)

    def reaches_hub(self):
        return self.run("ping", "-c", "1", "-W", "1", HUB_TUNNEL, check=False).returncode == 0

    def hub_endpoint(self):
        return self.run("wg", "show", self.ifname, "endpoints").stdout.split()[-1]

    def start_pinging(self):
        self.pinger = self.popen("ping", "-D", "-n", "-i", "0.05", "-W", "1", HUB_TUNNEL,
                                 log=self.log)

    def replies(self):
        """The times of the replies so far, in seconds since the epoch."""
        with open(self.log) as f:
            return [float(m.group(1)) for m in
                    re.finditer(r"^\[(\d+\.\d+)\] \d+ bytes from ", f.read(), re.M)]

    def replied_since(self, when):
        return any(t > when for t in self.replies())

    def gap(self, since):
        """The longest silence between two replies from `since` on (the last reply before it
        counting as the start)."""
        times = self.replies()
        before = [t for t in times if t <= since]
        after = [t for t in times if t > since]
        series = before[-1:] + after
        return max(b - a for a, b in zip(series, series[1:]))


class Pair(Lan):
    """The bridge, the two hubs (a: the primary, b: the standby) and the members."""

    def __init__(self, preempt_delay=2, takeover_flags=""):
        self.work = tempfile.mkdtemp(prefix="corvane-standby-")
        os.chmod(self.work, 0o755)
        self.preempt_delay = preempt_delay
        self.takeover_flags = takeover_flags
        self.token = secrets.token_hex(16)
        super().__init__()
        self.a = Hub(self, "a", "192.0.2.1", 150)
        self.b = Hub(self, "b", "192.0.2.2", 100)
        self.members = []

    def cut(self, host, up=False):
        """Pulls (or puts back) the host's cable: its end of the link loses its carrier."""
        sh("ip", "-n", self.lan, "link", "set", self.ports[host.name], "up" if up else "down")

    def keys(self):
        """Each hub's copy key, taken by the other with the shipped authorized_keys line, and the
        other's host key known to it."""
        line = next(l for l in open(os.path.join(PACKAGING, "standby/authorized_keys"))
                    if l.strip() and not l.startswith("#"))
        for hub in (self.a, self.b):
            keys = os.path.join(hub.dir, "keys")
            sh("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{keys}/id_ed25519")
            sh("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{keys}/host_key")
        for hub, other in ((self.a, self.b), (self.b, self.a)):
            public = open(f"{other.dir}/keys/id_ed25519.pub").read().split()
            with open(f"{hub.dir}/keys/authorized_keys", "w") as f:
                f.write(line.replace("ssh-ed25519 KEY", f"{public[0]} {public[1]}"))
            host = open(f"{other.dir}/keys/host_key.pub").read().split()
            with open(f"{hub.dir}/keys/known_hosts", "w") as f:
                f.write(f"{other.ip} {host[0]} {host[1]}\n")
            hub.settings(other)

    def setup(self, members=("m1", "m2")):
        """The primary set up and running, its files copied to the standby, which then joins;
        the members added on the primary, up and through."""
        self.keys()
        a, b = self.a, self.b
        a.corvane("hub", "init")
        # The pair's key lives beside the inventory, at the same path on both hosts.
        shutil.move(os.path.join(a.dir, "wireguard/hub.key"), os.path.join(a.state, "hub.key"))
        mesh = os.path.join(a.state, "mesh.yaml")
        text = open(mesh).read()
        text = text.replace("private_key_file: /etc/wireguard/hub.key",
                            f"private_key_file: {STATE}/hub.key")
        text = text.replace("    listen_port: 51820\n",
                            f"    listen_port: 51820\n    endpoint: {FLOATING}\n")
        with open(mesh, "w") as f:
            f.write(text)
        for i, name in enumerate(members):
            m = Member(self, name, f"192.0.2.{11 + i}")
            out = a.corvane("venue", "add", name, "--location", f"Site {name}", "--guard",
                            "linuxvm").stdout
            m.private_key = out.strip().splitlines()[-1].strip()
            self.members.append(m)
        for hub in (a, b):
            hub.start_sshd()
        a.start_keepalived()
        wait_for("the primary's takeover", lambda: a.role() == "primary" and a.has_wg0())
        a.standby("push")
        assert os.path.exists(os.path.join(b.state, "hub.key"))
        b.start_keepalived()
        wait_for("the standby's release", lambda: b.role() == "backup")
        for m in self.members:
            m.up(a.corvane("venue", "config", m.name).stdout)
            wait_for(f"{m.name} through the primary", m.reaches_hub)

    def primary_and_standby(self):
        hubs = [h for h in (self.a, self.b) if h.role() == "primary"]
        assert len(hubs) == 1, [(h.name, h.role()) for h in (self.a, self.b)]
        return hubs[0]

    def resumed(self, since, seconds=40):
        """Waits until every member has had a reply after `since`; their gaps."""
        wait_for("every member's pings to resume",
                 lambda: all(m.replied_since(since) for m in self.members), seconds)
        return {m.name: m.gap(since) for m in self.members}

    def close(self):
        for ns in reversed(self.namespaces):
            self.kill(ns)
        for hub in (self.a, self.b):
            if hub.mnt and os.path.exists(hub.mnt):
                sh("umount", hub.mnt, check=False)
                os.remove(hub.mnt)
        self.remove()
        if not os.environ.get("CORVANE_KEEP_WORK"):
            shutil.rmtree(self.work, ignore_errors=True)
