"""A Debian system booted with systemd-nspawn from a root directory, without a network of its
own but loopback (and the TUN device, for a wireguard-go wg0 inside), and the commands run inside
it through nsenter."""

import os
import pathlib
import re
import subprocess
import time


class BootFailed(Exception):
    pass


class Machine:
    def __init__(self, root, name, log):
        self.root = pathlib.Path(root)
        self.name = name
        self.log = pathlib.Path(log)
        self.nspawn = None
        self.pid1 = None

    def path(self, inside):
        """The path, seen from here, of the file `inside` of the system (not in its /run, /tmp
        or other file systems of its own)."""
        return self.root / inside.lstrip("/")

    def boot(self, timeout=90):
        """Starts the system and waits until systemd has finished booting it."""
        with open(self.log, "ab") as log:
            self.nspawn = subprocess.Popen(
                ["systemd-nspawn", "--boot", "--directory", str(self.root), "--machine", self.name,
                 "--register=no", "--keep-unit", "--console=passive", "--private-network",
                 "--bind=/dev/net/tun"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + timeout
        self.pid1 = None
        while self.pid1 is None:
            if self.nspawn.poll() is not None:
                raise BootFailed(f"systemd-nspawn exited with status {self.nspawn.returncode}: "
                                 + self.log_tail())
            if time.monotonic() > deadline:
                raise BootFailed("no systemd in the container: " + self.log_tail())
            self.pid1 = self._container_init()
            time.sleep(0.2)
        # systemctl answers once systemd listens; "initializing" and "starting" mean not yet.
        state = ""
        while state not in ("running", "degraded"):
            if self.nspawn.poll() is not None or time.monotonic() > deadline:
                raise BootFailed(f"the system is {state or 'not up'}: " + self.log_tail())
            time.sleep(0.2)
            state = self.run("systemctl", "is-system-running", check=False).stdout.strip()
        return state

    def _container_init(self):
        # nspawn's child becomes the container's systemd once it has executed it.
        for entry in pathlib.Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                stat = (entry / "stat").read_text()
                comm = (entry / "comm").read_text().strip()
            except OSError:
                continue
            ppid = int(stat.rsplit(")", 1)[1].split()[1])
            if ppid == self.nspawn.pid and comm == "systemd":
                return int(entry.name)
        return None

    def poweroff(self, timeout=60):
        """Shuts the system down; kills it where it does not stop in time."""
        if self.nspawn is None or self.nspawn.poll() is not None:
            return
        self.run("systemctl", "poweroff", check=False, timeout=30)
        try:
            self.nspawn.wait(timeout)
        except subprocess.TimeoutExpired:
            self.nspawn.terminate()  # nspawn halts the container
            try:
                self.nspawn.wait(15)
            except subprocess.TimeoutExpired:
                self.nspawn.kill()
                self.nspawn.wait()
        self.nspawn = None
        self.pid1 = None

    def reboot(self):
        self.poweroff()
        return self.boot()

    def run(self, *args, check=True, timeout=180, input=None):
        """Runs a command inside the system, as root in its namespaces and root directory."""
        enter = ["nsenter", "-t", str(self.pid1), "-m", "-u", "-i", "-n", "-p", "-C", "-r", "-w"]
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "LANG": "C.UTF-8", "HOME": "/root", "DEBIAN_FRONTEND": "noninteractive",
               "SYSTEMD_PAGER": "", "SYSTEMD_COLORS": "0"}
        done = subprocess.run(enter + list(args), capture_output=True, text=True, env=env,
                              timeout=timeout, input=input)
        if check and done.returncode != 0:
            raise AssertionError(f"{' '.join(args)}: exit status {done.returncode}\n"
                                 f"{done.stdout}{done.stderr}")
        return done

    def write(self, path, text):
        """Writes a file inside the system (also where it has a file system of its own)."""
        self.run("sh", "-c", 'cat > "$0"', path, input=text)

    def sh(self, script, **kwargs):
        return self.run("sh", "-c", script, **kwargs)

    def wait_for(self, what, condition, timeout=60):
        """Waits until condition() returns something true, and returns it."""
        deadline = time.monotonic() + timeout
        while True:
            result = condition()
            if result:
                return result
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}")
            time.sleep(0.2)

    # Units

    def prop(self, unit, name):
        return self.run("systemctl", "show", "-P", name, unit).stdout.strip()

    def main_pid(self, unit):
        return int(self.prop(unit, "MainPID"))

    def exe(self, pid):
        """Where /proc/PID/exe of a process of the system points ("... (deleted)" once replaced)."""
        return self.run("readlink", f"/proc/{pid}/exe").stdout.strip()

    def status_fields(self, pid):
        text = self.run("cat", f"/proc/{pid}/status").stdout
        return dict(re.findall(r"^(\w+):\s*(.*)$", text, re.M))

    def journal(self, unit):
        """The messages of a unit and of its processes in this boot."""
        return self.run("journalctl", "--no-pager", "-b", "-o", "cat", "-u", unit).stdout

    def log_tail(self, lines=30):
        try:
            return "\n".join(self.log.read_text(errors="replace").splitlines()[-lines:])
        except OSError:
            return "(no console log)"


def env_path(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"{name} is not set: run this test through tests/systemd/run")
    return value
