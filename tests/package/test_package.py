"""The Debian package through its whole life on this machine: built with CPack, installed with
apt-get, reinstalled over the operator's files, removed and purged. The tests run in file order,
each on the state the previous one left; the module fixture purges whatever is left at the end.
"""

import os
import re
import shutil
import stat
import subprocess

import pytest

BUILD = os.environ["CORVANE_BUILD_DIR"]
APT = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=300"]
SETTINGS = "/etc/default/corvane"
STATE = "/var/lib/corvane"
UNIT = "/usr/lib/systemd/system/corvane-serve.service"


def run(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs)


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    run("cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-G", "DEB", "-B", str(out))
    debs = sorted(out.glob("corvane_*.deb"))
    assert len(debs) == 1, debs
    yield debs[0]
    subprocess.run(APT + ["purge", "corvane"], capture_output=True)
    shutil.rmtree(STATE, ignore_errors=True)  # the run checked it did not exist before


def test_install_honours_prefix_and_destdir(tmp_path):
    env = {**os.environ, "DESTDIR": str(tmp_path)}
    run("cmake", "--install", BUILD, "--prefix", "/opt/cv", env=env)
    root = tmp_path / "opt/cv"
    for path in ("bin/corvane", "share/man/man1/corvane.1.gz",
                 "share/bash-completion/completions/corvane",
                 "share/zsh/vendor-completions/_corvane",
                 "share/fish/vendor_completions.d/corvane.fish",
                 "share/corvane/corvane.default"):
        assert (root / path).is_file(), path
    unit = (root / "lib/systemd/system/corvane-serve.service").read_text()
    assert "ExecStart=/opt/cv/bin/corvane serve $CORVANE_SERVE_FLAGS\n" in unit
    apply = (root / "lib/systemd/system/corvane-apply.service").read_text()
    assert "ExecStart=/opt/cv/bin/corvane apply\n" in apply
    assert (root / "lib/systemd/system/corvane-apply.path").is_file()
    standby = (root / "lib/systemd/system/corvane-standby.service").read_text()
    assert "ExecStart=/opt/cv/lib/corvane/corvane-standby push\n" in standby
    assert os.access(root / "lib/corvane/corvane-standby", os.X_OK)
    assert run(str(root / "bin/corvane"), "version").stdout.startswith("corvane v")


def control(deb, field):
    return run("dpkg-deb", "-f", str(deb), field).stdout.strip()


def test_package_declares_dependencies_and_files(deb):
    depends = control(deb, "Depends")
    for needed in ("wireguard-tools", "iproute2", "iptables", "libc6", "libssl3 (>= 3.0.0)",
                   "libyaml-0-2"):
        assert needed in depends, depends
    assert control(deb, "Suggests") == (
        "wireguard-go, keepalived, rsync, openssh-client, openssh-server, curl")
    assert control(deb, "Package") == "corvane"
    files = run("dpkg-deb", "-c", str(deb)).stdout
    for path in (
        "./usr/bin/corvane",
        "./usr/share/man/man1/corvane.1.gz",
        "./usr/share/bash-completion/completions/corvane",
        "./usr/share/zsh/vendor-completions/_corvane",
        "./usr/share/fish/vendor_completions.d/corvane.fish",
        "./usr/share/corvane/corvane.default",
        "./usr/lib/systemd/system/corvane-serve.service",
        "./usr/lib/systemd/system/corvane-apply.service",
        "./usr/lib/systemd/system/corvane-apply.path",
        "./usr/lib/systemd/system/corvane-metrics.service",
        "./usr/lib/systemd/system/corvane-metrics.timer",
        "./usr/lib/systemd/system/corvane-join-refresh.service",
        "./usr/lib/systemd/system/corvane-join-refresh.timer",
        "./usr/lib/corvane/corvane-standby",
        "./usr/share/corvane/standby/keepalived.conf",
        "./usr/lib/systemd/system/corvane-standby.service",
        "./usr/lib/systemd/system/corvane-standby.path",
        "./usr/lib/systemd/system/corvane-standby.timer",
        "./usr/share/doc/corvane/copyright",
        "./usr/share/doc/corvane/changelog.gz",
    ):
        assert path in files, path
    # The settings file holds a secret: the package creates it, it never ships it.
    assert "./etc/default/corvane" not in files


# The notes lintian may still make, as it does of many of Debian's own packages: no -z now (not
# in Debian's default build flags either), systemd units without an init.d script, and a word of
# machine code that reads like a misspelling.
LINTIAN_INFOS = {"hardening-no-bindnow", "package-supports-alternative-init-but-no-init.d-script",
                 "spelling-error-in-binary"}


def test_lintian_finds_no_error_no_warning_and_only_the_usual_notes(deb):
    # As Debian's own packages: a copyright file and a changelog, a real maintainer, the system's
    # libyaml rather than one built in, the units handled through deb-systemd-helper, the C
    # library's checked functions and a stripped .comment.
    r = subprocess.run(["lintian", "--pedantic", "--info", "--fail-on", "error,warning",
                        str(deb)], capture_output=True, text=True)
    lines = r.stdout.splitlines()
    faults = [line for line in lines if line[:2] in ("E:", "W:")]
    assert r.returncode == 0 and not faults, r.stdout + r.stderr
    notes = {line.split()[2] for line in lines if line[:2] in ("I:", "P:")}
    assert notes <= LINTIAN_INFOS, r.stdout


def test_install_puts_everything_in_place(deb):
    run(*APT, "install", f"./{deb.name}", cwd=deb.parent)
    assert run("corvane", "version").stdout.startswith("corvane v")
    assert run("man", "-w", "corvane").stdout.strip() == "/usr/share/man/man1/corvane.1.gz"
    with open(UNIT) as unit:
        assert "ExecStart=/usr/bin/corvane serve $CORVANE_SERVE_FLAGS\n" in unit.read()
    metrics = UNIT.replace("corvane-serve.service", "corvane-metrics.service")
    standby = UNIT.replace("corvane-serve.service", "corvane-standby.service")
    refresh = UNIT.replace("corvane-serve.service", "corvane-join-refresh.service")
    verify = subprocess.run(["systemd-analyze", "verify", UNIT, metrics,
                             metrics.replace(".service", ".timer"), standby,
                             standby.replace(".service", ".path"),
                             standby.replace(".service", ".timer"), refresh,
                             refresh.replace(".service", ".timer")], capture_output=True, text=True)
    assert verify.returncode == 0, verify.stderr
    # bash loads the completion and offers the command tree.
    words = run(
        "bash", "-c",
        "source /usr/share/bash-completion/completions/corvane; "
        "COMP_WORDS=(corvane ven); COMP_CWORD=1; _corvane; "
        'printf "%s\\n" "${COMPREPLY[@]}"',
    ).stdout
    assert "venue" in words.split()


def test_settings_file_is_private_and_has_a_token(deb):
    info = os.stat(SETTINGS)
    assert stat.S_IMODE(info.st_mode) == 0o600 and info.st_uid == 0
    with open(SETTINGS) as f:
        text = f.read()
    assert re.search(r"^CORVANE_API_TOKEN=[0-9a-f]{64}$", text, re.M), text
    assert "CORVANE_MESH=/var/lib/corvane/mesh.yaml\n" in text
    assert stat.S_IMODE(os.stat(STATE).st_mode) == 0o700


def test_reinstall_keeps_the_operators_files(deb):
    with open(SETTINGS, "w") as f:
        f.write("CORVANE_API_TOKEN=operator-chosen\n")
    os.chmod(STATE, 0o750)
    with open(os.path.join(STATE, "mesh.yaml"), "w") as f:
        f.write("venues: []\n")
    run(*APT, "install", "--reinstall", f"./{deb.name}", cwd=deb.parent)
    with open(SETTINGS) as f:
        assert f.read() == "CORVANE_API_TOKEN=operator-chosen\n"
    assert stat.S_IMODE(os.stat(STATE).st_mode) == 0o750
    with open(os.path.join(STATE, "mesh.yaml")) as f:
        assert f.read() == "venues: []\n"


def test_remove_then_purge_never_touch_the_inventory(deb):
    run(*APT, "remove", "corvane")
    assert not os.path.exists("/usr/bin/corvane")
    assert os.path.exists(SETTINGS)  # settings survive a removal
    run(*APT, "purge", "corvane")
    assert not os.path.exists(SETTINGS)
    with open(os.path.join(STATE, "mesh.yaml")) as f:
        assert f.read() == "venues: []\n"
