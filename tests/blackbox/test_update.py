"""check-update and update against a real HTTPS release server on loopback: the release check,
the prompt, the signed download, the trial run and the replacement of a copy of the executable."""
import hashlib
import os
import platform
import shutil
import subprocess
import tempfile
from types import SimpleNamespace

import pytest

from conftest import BIN
from release_server import MinisignKey, ReleaseServer, Route, make_pki

ARCH = {"x86_64": "amd64", "aarch64": "arm64", "i686": "386"}.get(platform.machine(),
                                                                  platform.machine())
NAME = "corvane-linux-" + ARCH
NEWER = "99.1.0"
CURRENT = subprocess.run([BIN, "version"], capture_output=True, text=True,
                         check=True).stdout.split()[1].removeprefix("v")


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@pytest.fixture(scope="session")
def keys():
    """A throw-away CA and server certificate, and two minisign key pairs; readable by anyone, so
    that a test may run corvane as an unprivileged user."""
    directory = tempfile.mkdtemp(prefix="corvane-release-keys-", dir="/var/tmp")
    os.chmod(directory, 0o755)
    pki = make_pki(directory)
    release, other = MinisignKey(directory, "release"), MinisignKey(directory, "other")
    for name in os.listdir(directory):
        os.chmod(os.path.join(directory, name), 0o644)
    yield SimpleNamespace(pki=pki, release=release, other=other)
    shutil.rmtree(directory)


@pytest.fixture
def server(keys):
    s = ReleaseServer(keys.pki)
    yield s
    s.close()


class Scene:
    """A copy of the built executable in a scratch directory, a temporary directory for the
    download, and the environment that points corvane at the test release server."""

    def __init__(self, root, keys, server):
        self.root, self.keys, self.server = root, keys, server
        os.chmod(root, 0o755)
        self.bindir = os.path.join(root, "bin")
        self.tmpdir = os.path.join(root, "tmp")
        for d in (self.bindir, self.tmpdir, os.path.join(root, "sign")):
            os.makedirs(d)
            os.chmod(d, 0o755)
        self.exe = os.path.join(self.bindir, "corvane")
        shutil.copy2(BIN, self.exe)
        self.original = digest(self.exe)
        self.marker = os.path.join(self.tmpdir, "release-ran")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": root,
            "LANG": "C.UTF-8",
            "SSL_CERT_FILE": keys.pki["ca"],
            "CORVANE_RELEASE_URL": server.url,
            "CORVANE_RELEASE_PUBKEY": keys.release.public_line,
            "TMPDIR": self.tmpdir,
        }

    def script(self, status=0, output="corvane v" + NEWER):
        """A release: a shell script that records how it was run (its path and arguments) and
        exits with `status`."""
        return ('#!/bin/sh\necho "$0" "$@" >> %s\necho "%s"\nexit %d\n'
                % (self.marker, output, status)).encode()

    def release(self, content=None, signer="release", legacy=False, comment="corvane release",
                signed_content=None):
        """Publishes `content` as release NEWER with the manifest naming it; the signature is
        made by `signer` over `signed_content` (the content itself by default)."""
        content = self.script() if content is None else content
        self.server.manifest('{"version": "v%s"}' % NEWER)
        signature = None
        if signer is not None:
            path = os.path.join(self.root, "sign", NAME)
            with open(path, "wb") as f:
                f.write(content if signed_content is None else signed_content)
            signature = getattr(self.keys, signer).sign(path, legacy=legacy, comment=comment)
        return self.server.publish(NEWER, content, signature, NAME)

    def run(self, *args, input=None, env=None, exe=None, user=None, wrapper=()):
        full = dict(self.env, **(env or {}))
        full = {k: v for k, v in full.items() if v is not None}
        return subprocess.run([*wrapper, exe or self.exe, *args], capture_output=True, text=True,
                              env=full, input=input, cwd=self.root, timeout=60, user=user,
                              group=user, extra_groups=[] if user is not None else None)

    def untouched(self):
        """The running executable is as it was and no backup or download was left behind."""
        assert digest(self.exe) == self.original
        assert not os.path.lexists(self.exe + ".backup")
        assert not os.path.lexists(os.path.join(self.tmpdir, "corvane-update"))
        return True

    def release_ran(self):
        if not os.path.exists(self.marker):
            return None
        with open(self.marker) as f:
            return f.read()


@pytest.fixture
def scene(tmp_path, keys, server):
    return Scene(str(tmp_path), keys, server)


def prompt(current=CURRENT, latest=NEWER):
    return ("Checking for updates...\nCurrent version: %s\nLatest version:  %s\n\n"
            "A new version is available!\n\nUpdate now? (yes/no): " % (current, latest))


def progress(exe):
    return ("Downloading corvane v%s for linux/%s...\nVerifying downloaded binary...\n"
            "Backing up current version to %s.backup\nInstalling update to %s\n\n"
            "Update completed successfully!\nRun 'corvane version' to verify.\n"
            "Backup saved at: %s.backup\n" % (NEWER, ARCH, exe, exe, exe))


def assert_error(result, message, command):
    """The command failed with an error that starts with `message`, followed by its usage."""
    assert result.returncode == 1
    assert result.stderr.startswith("Error: " + message), result.stderr
    assert "\nUsage:\n  corvane %s [flags]\n" % command in result.stderr


def assert_updated(scene, exe, download=None):
    assert digest(exe) == digest(os.path.join(scene.root, "sign", NAME))
    assert os.stat(exe).st_mode & 0o777 == 0o755
    assert digest(exe + ".backup") == scene.original
    assert not os.path.lexists(os.path.join(scene.tmpdir, "corvane-update"))
    download = download or os.path.join(scene.tmpdir, "corvane-update")
    assert scene.release_ran() == download + " version\n"  # tried once, with "version"
    assert subprocess.run([exe, "version"], capture_output=True, text=True).stdout == (
        "corvane v%s\n" % NEWER)


# check-update

@pytest.mark.parametrize("manifest", [
    '{"version": "v%s"}' % NEWER,
    ' {"name": "corvane", "version": "%s", "notes": [1, 2]}\n' % NEWER,
    '{"VERSION": "%s"}' % NEWER,
])
def test_check_update_finds_a_newer_release(scene, manifest):
    scene.server.manifest(manifest)
    r = scene.run("check-update", "extra", "words")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == "Update available: %s -> %s\nRun 'corvane update' to install.\n" % (
        CURRENT, NEWER)
    assert scene.server.requested == ["/latest.json"]


@pytest.mark.parametrize("manifest", [
    '{"version": "v%s"}' % CURRENT, '{"version": "%s.0"}' % CURRENT, '{"version": "0.9"}',
    '{"other": "99.0.0"}', '{"version": null}', '{"version": "dev"}',
])
def test_check_update_up_to_date(scene, manifest):
    scene.server.manifest(manifest)
    r = scene.run("check-update")
    assert (r.returncode, r.stdout, r.stderr) == (0, "Already up to date: %s\n" % CURRENT, "")


def test_check_update_follows_redirects(scene):
    scene.server.routes["/latest.json"] = Route(302, headers={"Location": "/moved/latest.json"})
    scene.server.routes["/moved/latest.json"] = Route(200, b'{"version": "%s"}' % NEWER.encode())
    r = scene.run("check-update")
    assert r.returncode == 0 and r.stdout.startswith("Update available: ")


def check_failures(url):
    get = "checking for updates: GET %s/latest.json: " % url
    return {
        "404": (Route(404, b"not here"), "release server returned status 404"),
        "500": (Route(500), "release server returned status 500"),
        "not json": (Route(200, b"<html>releases</html>"),
                     "parsing response: parse error at line 1, column 1: syntax error while "
                     "parsing value - invalid literal; last read: '<'\n"),
        "not an object": (Route(200, b'["%s"]' % NEWER.encode()),
                          "parsing response: the manifest is not a JSON object"),
        "number": (Route(200, b'{"version": 99.1}'),
                   'parsing response: member "version" is a number, not a string'),
        "huge": (Route(200, b'{"version": "99.1.0", "pad": "' + b"x" * (2 << 20) + b'"}'),
                 "reading response: body is larger than 1048576 bytes"),
        "cut short": (Route(200, b'{"version": "99.1.0"}', send_only=5),
                      "reading response: transfer closed with 16 bytes remaining to read"),
        "redirect loop": (Route(302, headers={"Location": "/latest.json"}),
                          get + "Maximum (10) redirects followed"),
        "redirect to http": (Route(302, headers={"Location": "http://127.0.0.1:1/latest.json"}),
                             get + "Protocol \"http\" not supported"),
    }


@pytest.mark.parametrize("case", sorted(check_failures("")))
def test_check_update_failures(scene, case):
    route, message = check_failures(scene.server.url)[case]
    scene.server.routes["/latest.json"] = route
    r = scene.run("check-update")
    assert r.stdout == ""
    assert_error(r, message, "check-update")


def test_check_update_unreachable_server(scene):
    scene.server.close()
    r = scene.run("check-update")
    assert r.stdout == ""
    assert r.stderr.startswith("Error: checking for updates: GET %s/latest.json: Failed to connect"
                               % scene.server.url)


def test_check_update_verifies_the_certificate(scene):
    scene.server.manifest('{"version": "%s"}' % NEWER)
    for ca in (None, "/etc/ssl/certs/ca-certificates.crt"):  # the system's authorities
        r = scene.run("check-update", env={"SSL_CERT_FILE": ca})
        assert r.returncode == 1 and r.stdout == ""
        assert r.stderr.startswith("Error: checking for updates: GET %s/latest.json: SSL "
                                   "certificate problem" % scene.server.url), r.stderr
    assert scene.server.requested == []


# update: the prompt

@pytest.mark.parametrize("answer", ["y\n", "yes\n", "  yes please\n", "yes"])
def test_update_accepted(scene, answer):
    scene.release()
    r = scene.run("update", input=answer)
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    assert r.stdout == prompt() + "\n" + progress(scene.exe)
    assert_updated(scene, scene.exe)


@pytest.mark.parametrize("answer", ["Y\n", "Yes\n", "no\n", "\n", "", "yess\n", " n yes\n"])
def test_update_declined(scene, answer):
    path = scene.release()
    r = scene.run("update", input=answer)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == prompt() + "Update cancelled.\n"
    assert scene.untouched() and path not in scene.server.requested


def test_update_without_newer_release_never_prompts(scene):
    scene.server.manifest('{"version": "v%s"}' % CURRENT)
    r = scene.run("update", input="y\n")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == ("Checking for updates...\nCurrent version: %s\nLatest version:  %s\n\n"
                        "Already running the latest version!\n" % (CURRENT, CURRENT))
    assert scene.untouched()


def test_update_check_failure(scene):
    r = scene.run("update", input="y\n")
    assert r.stdout == "Checking for updates...\n"
    assert r.stderr.startswith(
        "Failed to check for updates: release server returned status 404\n\n"
        "Manual download: %s/\nError: release server returned status 404\nUsage:\n"
        "  corvane update [flags]\n" % scene.server.url)
    assert r.returncode == 1 and scene.untouched()


# update: the download, its signature and the replacement

@pytest.mark.parametrize("legacy", [False, True], ids=["prehashed", "legacy"])
def test_update_accepts_both_signature_forms(scene, legacy):
    scene.release(legacy=legacy)
    r = scene.run("update", input="y\n")
    assert r.returncode == 0, r.stderr
    assert_updated(scene, scene.exe)


def test_update_follows_a_redirected_download_and_replaces_old_leftovers(scene):
    path = scene.release()
    scene.server.routes["/blobs/1"] = scene.server.routes[path]
    scene.server.routes[path] = Route(302, headers={"Location": "/blobs/1"})
    with open(scene.exe + ".backup", "w") as f:
        f.write("an earlier backup")
    victim = os.path.join(scene.root, "victim")
    with open(victim, "w") as f:
        f.write("not to be written through")
    os.symlink(victim, os.path.join(scene.tmpdir, "corvane-update"))
    r = scene.run("update", input="y\n")
    assert r.returncode == 0, r.stderr
    assert_updated(scene, scene.exe)
    with open(victim) as f:
        assert f.read() == "not to be written through"
    assert scene.server.requested == ["/latest.json", "/latest.json", path, "/blobs/1",
                                      path + ".minisig"]


def test_update_through_a_symbolic_link_replaces_its_target(scene):
    scene.release()
    linkdir = os.path.join(scene.root, "links")
    os.makedirs(linkdir)
    link = os.path.join(linkdir, "corvane")
    os.symlink(os.path.relpath(scene.exe, linkdir), link)
    r = scene.run("update", input="y\n", exe=link)
    assert r.returncode == 0, r.stderr
    assert r.stdout == prompt() + "\n" + progress(scene.exe)
    assert os.path.islink(link) and os.readlink(link) == "../bin/corvane"
    assert not os.path.lexists(link + ".backup")
    assert_updated(scene, scene.exe)


def test_update_with_empty_tmpdir_uses_tmp(keys, server):
    """In a private mount namespace whose /tmp is the scene's root, so that the executable, seen
    as /tmp/bin/corvane, and the download share one mount."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare for a private /tmp")
    root = tempfile.mkdtemp(prefix="corvane-upd-", dir="/var/tmp")
    try:
        scene = Scene(root, keys, server)
        scene.release()
        private_tmp = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                       'mount --bind "$0" /tmp && exec "$@"', root]
        r = scene.run("update", input="y\n", env={"TMPDIR": ""}, wrapper=private_tmp,
                      exe="/tmp/bin/corvane")
        assert (r.returncode, r.stderr) == (0, "")
        assert r.stdout == prompt() + "\n" + progress("/tmp/bin/corvane")
        assert_updated(scene, scene.exe, download="/tmp/corvane-update")
        assert not os.path.lexists(os.path.join(root, "corvane-update"))
    finally:
        shutil.rmtree(root)


def download_failures(scene):
    """case -> (how to publish, the error's start, the standard output after the prompt)."""
    url = scene.server.url
    downloading = "Downloading corvane v%s for linux/%s...\n" % (NEWER, ARCH)
    verifying = downloading + "Verifying downloaded binary...\n"
    manual = "\n\nManual download: %s/v%s/" % (url, NEWER)
    path = "/v%s/%s" % (NEWER, NAME)
    get_404 = lambda: scene.server.routes.update({path: Route(404)})  # noqa: E731
    huge_signature = lambda: scene.server.routes.update(  # noqa: E731
        {path + ".minisig": Route(200, b"untrusted comment: " + b"x" * 100000)})
    return {
        "release 404": (lambda: (scene.release(), get_404()),
                        "downloading binary: download failed with status 404" + manual,
                        downloading),
        "empty release": (lambda: scene.release(content=b"", signed_content=b"x"),
                          "downloaded file is empty or missing", downloading),
        "release fails its trial": (
            lambda: scene.release(content=scene.script(status=3, output="broken build")),
            "binary verification failed: exit status 3\nOutput: broken build\n", verifying),
        "no signature": (lambda: scene.release(signer=None),
                         "verifying signature: downloading signature: download failed with "
                         "status 404", downloading),
        "huge signature": (lambda: (scene.release(), huge_signature()),
                           "verifying signature: downloading signature: body is larger than "
                           "65536 bytes", downloading),
        "other key": (lambda: scene.release(signer="other"),
                      "verifying signature: signed with key ", downloading),
        "other bytes": (lambda: scene.release(signed_content=scene.script(output="other")),
                        "verifying signature: signature does not match the file", downloading),
        "other bytes, legacy": (
            lambda: scene.release(legacy=True, signed_content=scene.script(output="other")),
            "verifying signature: signature does not match the file", downloading),
    }


@pytest.mark.parametrize("case", sorted(download_failures(SimpleNamespace(
    server=SimpleNamespace(url="")))))
def test_update_failures_leave_the_executable(scene, case):
    publish, message, stdout = download_failures(scene)[case]
    publish()
    r = scene.run("update", input="y\n")
    assert r.stdout == prompt() + "\n" + stdout
    assert r.stderr.startswith("Error: " + message), r.stderr
    assert r.returncode == 1
    assert scene.untouched()
    if case == "release fails its trial":
        assert scene.release_ran() == os.path.join(scene.tmpdir, "corvane-update") + " version\n"
    else:
        assert scene.release_ran() is None  # never run before its signature held


def test_update_rejects_a_forged_trusted_comment(scene):
    path = scene.release(comment="corvane v%s" % NEWER)
    sig = scene.server.routes[path + ".minisig"]
    sig.body = sig.body.replace(b"corvane v" + NEWER.encode(), b"corvane v100.0.0")
    r = scene.run("update", input="y\n")
    assert r.stderr.startswith(
        "Error: verifying signature: the trusted comment's signature does not match\n")
    assert scene.untouched() and scene.release_ran() is None


def test_update_other_key_names_both_key_ids(scene):
    scene.release(signer="other")
    r = scene.run("update", input="y\n")
    ids = [open(k.public_path).read().split()[-2] for k in (scene.keys.other, scene.keys.release)]
    assert r.stderr.startswith("Error: verifying signature: signed with key %s, not with the "
                               "release key %s\n" % tuple(ids))


def test_update_without_a_release_key(scene):
    scene.release()
    r = scene.run("update", input="y\n", env={"CORVANE_RELEASE_PUBKEY": " "})
    assert r.stderr.startswith("Error: verifying signature: no release public key configured\n")
    assert scene.untouched() and scene.release_ran() is None
    assert scene.server.requested[-1] == "/v%s/%s" % (NEWER, NAME)  # no signature fetched


def test_update_cut_short_download_is_an_error(scene):
    path = scene.release()
    scene.server.routes[path].send_only = 10
    r = scene.run("update", input="y\n")
    remaining = len(scene.server.routes[path].body) - 10
    assert r.stderr.startswith(
        "Error: downloading binary: transfer closed with %d bytes remaining to read\n\n"
        "Manual download: %s/v%s/\n" % (remaining, scene.server.url, NEWER))
    assert digest(scene.exe) == scene.original and not os.path.exists(scene.exe + ".backup")


def test_update_across_file_systems_puts_the_backup_back(scene):
    shm = tempfile.mkdtemp(prefix="corvane-upd-", dir="/dev/shm")
    try:
        if os.stat(shm).st_dev == os.stat(scene.bindir).st_dev:
            pytest.skip("/dev/shm is on the same file system as the scratch directory")
        scene.release()
        r = scene.run("update", input="y\n", env={"TMPDIR": shm})
        assert r.stdout.endswith("Backing up current version to %s.backup\nInstalling update "
                                 "to %s\n" % (scene.exe, scene.exe))
        assert r.stderr.startswith("Error: installing update: rename %s/corvane-update %s: "
                                   "Invalid cross-device link\n" % (shm, scene.exe))
        assert scene.untouched() and os.listdir(shm) == []
    finally:
        shutil.rmtree(shm)


def test_update_in_an_unwritable_directory(keys, server):
    """As an unprivileged user (root writes anywhere) in a directory it cannot write."""
    root = tempfile.mkdtemp(prefix="corvane-upd-")
    try:
        scene = Scene(root, keys, server)
        user = None
        if os.geteuid() == 0:
            user = 65534
            os.chown(scene.tmpdir, user, user)
        else:
            os.chmod(scene.bindir, 0o555)
        scene.release()
        r = scene.run("update", input="y\n", user=user)
        assert r.stdout.endswith("Backing up current version to %s.backup\n" % scene.exe)
        assert r.stderr.startswith("Error: backing up current version: rename %s %s.backup: "
                                   "Permission denied\n" % (scene.exe, scene.exe)), r.stderr
        assert scene.untouched()
    finally:
        os.chmod(os.path.join(root, "bin"), 0o755)
        shutil.rmtree(root)
