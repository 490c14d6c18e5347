"""What the tunnel scenarios share: running a command, waiting for a condition, and namespaces
on one bridge in 192.0.2.0/24 (a namespace of its own holds the bridge), each machine with eth0
on it and, when asked, an /etc of its own."""
import os
import secrets
import shutil
import signal
import subprocess
import time


def sh(*cmd, check=True, input=None, env=None, timeout=120):
    result = subprocess.run(cmd, capture_output=True, text=True, input=input, env=env,
                            timeout=timeout)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} failed ({result.returncode}):\n"
                             f"{result.stdout}{result.stderr}")
    return result


def wait_for(what, test, seconds=20, step=0.05):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if test():
            return
        time.sleep(step)
    raise AssertionError(f"timed out waiting for {what}")


class Lan:
    def __init__(self):
        self.tag = secrets.token_hex(3)
        self.namespaces = []
        self.ports = {}  # machine name to its bridge port, in the bridge's namespace
        self.etcs = []  # the /etc/netns/NAME directories made for namespaces
        self.made_etc_netns = False
        self.lan = self.ns("lan")
        sh("ip", "-n", self.lan, "link", "add", "br0", "type", "bridge")
        sh("ip", "-n", self.lan, "link", "set", "br0", "up")

    def ns(self, name):
        full = f"cv{self.tag}-{name}"
        sh("ip", "netns", "add", full)
        self.namespaces.append(full)
        sh("ip", "-n", full, "link", "set", "lo", "up")
        return full

    def add_node(self, name, lan_ip):
        ns = self.ns(name)
        port = f"p{len(self.namespaces)}"
        sh("ip", "-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", port,
           "netns", self.lan)
        sh("ip", "-n", self.lan, "link", "set", port, "master", "br0", "up")
        sh("ip", "-n", ns, "addr", "add", f"{lan_ip}/24", "dev", "eth0")
        sh("ip", "-n", ns, "link", "set", "eth0", "up")
        self.ports[name] = port
        return ns

    def etc(self, ns):
        """The namespace's own /etc/wireguard (0700), which `ip netns exec` binds over the
        machine's from /etc/netns/NAME; removed with the namespaces."""
        self.made_etc_netns = self.made_etc_netns or not os.path.exists("/etc/netns")
        self.etcs.append(f"/etc/netns/{ns}")
        path = f"/etc/netns/{ns}/wireguard"
        os.makedirs(path, mode=0o700)
        return path

    def kill(self, ns):
        """Every process in the namespace, at once."""
        for pid in sh("ip", "netns", "pids", ns, check=False).stdout.split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass

    def remove(self):
        """Every process of every namespace, then the namespaces and their /etc."""
        for ns in reversed(self.namespaces):
            self.kill(ns)
        for ns in reversed(self.namespaces):
            sh("ip", "netns", "del", ns, check=False)
        for etc in self.etcs:
            shutil.rmtree(etc, ignore_errors=True)
        if self.made_etc_netns:
            try:
                os.rmdir("/etc/netns")
            except OSError:
                pass
