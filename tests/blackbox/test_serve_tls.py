"""The registration API over HTTPS: a throw-away certificate authority and a server
certificate for 127.0.0.1 made with the openssl tool, a whole registration through curl, the
refusals of bad certificates and keys before anything listens, and stalled handshakes."""
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

import pytest
import requests

from conftest import BIN
from test_serve import KEY, STAMP, TOKEN, Served, free_port


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_pki(d):
    """ca.pem, and server.pem (SAN IP:127.0.0.1, signed by it) with server.key, in `d`."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=corvane test CA", cwd=d)
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1",
            cwd=d)
    (d / "server.ext").write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                  "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", "server.pem", cwd=d)
    openssl("req", *ec, "-keyout", "other.key", "-out", "other.csr", "-subj", "/CN=other", cwd=d)
    return d


@pytest.fixture
def pki(tmp_path):
    d = tmp_path / "pki"
    d.mkdir()
    return make_pki(d)


@pytest.fixture
def tls_api(net, pki, tmp_path):
    served = Served(net, tmp_path, "--token", TOKEN, "--tls-cert", str(pki / "server.pem"),
                    "--tls-key", str(pki / "server.key"), ca=pki / "ca.pem")
    yield served
    served.stop()
    log = served.log.read_text()
    assert TOKEN not in log
    assert "PRIVATE KEY" not in log


def curl(*args):
    return subprocess.run(["curl", "-sS", "-m", "10", *args], capture_output=True, text=True)


def test_https_registration_round(net, pki, tls_api):
    ca = ["--cacert", str(pki / "ca.pem")]
    health = curl(*ca, tls_api.url + "/api/v1/health")
    assert (health.returncode, health.stdout) == (0, '{"status":"ok"}\n'), health.stderr

    body = '{"peer_type":"brimlet","name":"till-7","public_key":"%s"}' % KEY
    reg = curl(*ca, "-w", "\n%{http_code}", "-H", "Authorization: Bearer " + TOKEN,
               "-H", "Content-Type: application/json", "--data-binary", body,
               tls_api.url + "/api/v1/register")
    answer, code = reg.stdout.rsplit("\n", 1)
    assert code == "201", reg.stderr
    token, rid = re.fullmatch(
        r'\{"token":"([0-9a-f]{64})","id":"(req-[0-9a-f]{8})","status":"pending"\}\n',
        answer).groups()
    status = tls_api.url + f"/api/v1/register/{token}/status"
    assert curl(*ca, status).stdout == '{"status":"pending"}\n'
    assert net.run("requests", "approve", rid).returncode == 0
    assert curl(*ca, status).stdout == '{"status":"approved","address":"10.10.100.1/32"}\n'

    # Without the authority the certificate is not trusted (curl: exit 60).
    untrusted = curl(tls_api.url + "/api/v1/health")
    assert untrusted.returncode == 60 and untrusted.stdout == "", untrusted.stderr
    # Plain HTTP to the TLS port gets no HTTP answer.
    plain = curl("-i", f"http://127.0.0.1:{tls_api.port}/api/v1/health")
    assert plain.returncode != 0 and "HTTP/" not in plain.stdout

    tls_api.stop()
    lines = [re.sub("^" + STAMP, "", l) for l in tls_api.log.read_text().splitlines()]
    assert lines[:4] == [
        f"Corvane API server starting on 127.0.0.1:{tls_api.port}",
        f"Mesh file: {net.mesh}",
        f"Requests file: {net.requests}",
        f"TLS: certificate {pki / 'server.pem'}",
    ]


def test_stalled_handshakes_do_not_block_others(pki, tls_api):
    stalled = []
    try:
        for i in range(30):
            s = socket.create_connection(("127.0.0.1", tls_api.port))
            if i % 2:
                s.sendall(b"\x16\x03\x01\x02\x00\x01")  # the start of a ClientHello, no more
            stalled.append(s)
        for _ in range(3):
            r = requests.get(tls_api.url + "/api/v1/health", verify=tls_api.verify, timeout=5)
            assert r.text == '{"status":"ok"}\n'
    finally:
        for s in stalled:
            s.close()


def run_as(user_dir, args, unprivileged):
    """Runs corvane with `args`, as the user nobody when `unprivileged` and we are root."""
    prefix = []
    if unprivileged and os.geteuid() == 0:
        prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    return subprocess.run([*prefix, BIN, *args], capture_output=True, text=True, timeout=60,
                          cwd=user_dir, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                                             "HOME": str(user_dir), "LANG": "C.UTF-8",
                                             "CORVANE_API_TOKEN": TOKEN})


def test_bad_certificates_and_keys_stop_serve_before_it_listens(pki, net):
    # A world-readable scratch directory, so that an unprivileged run can reach what it may.
    d = tempfile.mkdtemp(prefix="corvane-tls-")
    try:
        os.chmod(d, 0o755)
        shutil.copytree(pki, d, dirs_exist_ok=True)
        for f in os.listdir(d):
            os.chmod(os.path.join(d, f), 0o644)
        shutil.copy(net.mesh, d)
        os.chmod(os.path.join(d, "server.key"), 0o600)
        os.chmod(os.path.join(d, "other.key"), 0o000)
        with open(os.path.join(d, "garbage.pem"), "w") as f:
            f.write("-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n")
        p = lambda name: os.path.join(d, name)  # noqa: E731
        cert, key = p("server.pem"), p("server.key")
        cases = [
            (["--tls-cert", cert], "--tls-cert and --tls-key must be given together", False),
            (["--tls-key", key], "--tls-cert and --tls-key must be given together", False),
            (["--tls-cert", p("none.pem"), "--tls-key", key],
             f"loading TLS certificate {p('none.pem')}: No such file or directory", False),
            (["--tls-cert", cert, "--tls-key", p("other.key")],
             f"loading TLS key {p('other.key')}: Permission denied", True),
            (["--tls-cert", cert, "--tls-key", d], f"loading TLS key {d}: Is a directory", False),
            (["--tls-cert", p("garbage.pem"), "--tls-key", key],
             f"loading TLS certificate {p('garbage.pem')}: invalid certificate: ", False),
            (["--tls-cert", key, "--tls-key", key],
             f"loading TLS certificate {key}: no PEM certificate found", False),
            (["--tls-cert", cert, "--tls-key", cert],
             f"loading TLS key {cert}: no PEM private key found", False),
        ]
        if os.geteuid() == 0:
            os.chmod(p("other.key"), 0o600)  # root reads it; nobody does not
            mismatch = p("other.key")
        else:
            mismatch = shutil.copy(pki / "other.key", p("other-readable.key"))
        cases.append((["--tls-cert", cert, "--tls-key", mismatch],
                      f"loading TLS key {mismatch}: private key does not match certificate {cert}",
                      False))
        for flags, message, unprivileged in cases:
            port = free_port()
            r = run_as(d, ["serve", "--mesh", p("mesh.yaml"), "--listen", f"127.0.0.1:{port}",
                           *flags], unprivileged)
            assert r.returncode == 1, (flags, r.stderr)
            assert r.stderr.startswith("Error: " + message), (flags, r.stderr)
            assert "\nUsage:\n  corvane serve [flags]\n" in r.stderr
            assert "starting on" not in r.stderr and "PRIVATE KEY" not in r.stderr
            with pytest.raises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
    finally:
        shutil.rmtree(d)


def test_missing_libssl_stops_serve_before_it_listens(pki, net, tmp_path):
    """OpenSSL is loaded only when HTTPS is asked for. Here it is absent: in a private mount
    namespace the system's library directory is replaced by one that holds only what the
    executable itself links against. serve names the library and the package that brings it,
    exits 1 and nothing listens; plain HTTP still serves."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare for a private mount namespace")
    found = re.search(r"libssl\.so\.3 \(libc6,x86-64\) => (\S+)",
                      subprocess.run(["ldconfig", "-p"], capture_output=True, text=True).stdout)
    if found is None:
        pytest.skip("no libssl.so.3 in the loader's cache")
    libdir = os.path.dirname(os.path.realpath(found.group(1)))
    linked = [os.path.realpath(p) for p in re.findall(
        r"(/\S+) \(0x", subprocess.run(["ldd", BIN], capture_output=True, text=True).stdout)]
    kept = {os.path.basename(p): p for p in linked if os.path.dirname(p) == libdir}
    links = {name: target for name in os.listdir(libdir)
             if os.path.islink(os.path.join(libdir, name))
             and (target := os.path.basename(os.path.realpath(os.path.join(libdir, name)))) in kept}
    stage = tmp_path / "lib"
    stage.mkdir()
    script = ('mount -t tmpfs tmpfs "$0" && cp ' + " ".join(kept.values()) + ' "$0" && '
              + "".join(f'ln -s {t} "$0/{n}" && ' for n, t in links.items())
              + f'mount --bind "$0" {libdir} && exec "$@"')

    def without_libssl(port, *flags):
        return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, str(stage),
                BIN, "serve", "--listen", f"127.0.0.1:{port}", "--token", TOKEN, *flags]

    port = free_port()
    r = subprocess.run(without_libssl(port, "--tls-cert", str(pki / "server.pem"),
                                      "--tls-key", str(pki / "server.key")),
                       capture_output=True, text=True, timeout=60, env=net.env)
    assert r.returncode == 1, r.stderr
    assert r.stderr.startswith(
        "Error: cannot load libssl (Debian package libssl3): libssl.so.3: cannot open shared "
        "object file: No such file or directory\n"), r.stderr
    assert "\nUsage:\n  corvane serve [flags]\n" in r.stderr
    assert "starting on" not in r.stderr
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()

    port = free_port()
    server = subprocess.Popen(without_libssl(port), stderr=subprocess.PIPE, text=True,
                              env=net.env)
    health = None
    try:
        for _ in range(200):
            try:
                health = requests.get(f"http://127.0.0.1:{port}/api/v1/health", timeout=5)
                break
            except requests.ConnectionError:
                assert server.poll() is None, server.stderr.read()
                time.sleep(0.05)
        assert health is not None and health.text == '{"status":"ok"}\n'
    finally:
        server.terminate()
        server.wait(timeout=30)
