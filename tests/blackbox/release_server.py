"""A release server for the update tests: HTTPS on 127.0.0.1 with a throw-away CA, and minisign
keys to sign the releases it publishes."""
import http.server
import os
import ssl
import subprocess
import threading
from dataclasses import dataclass, field


def make_pki(directory):
    """Writes a CA (ca.pem) and a server certificate for 127.0.0.1 signed by it; returns paths."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=corvane test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    return {name: os.path.join(directory, name + ".pem") for name in ("ca", "server")} | {
        "key": os.path.join(directory, "server.key")}


class MinisignKey:
    """A password-less minisign key pair made by `minisign -G -W`."""

    def __init__(self, directory, name):
        self.public_path = os.path.join(directory, name + ".pub")
        self.secret_path = os.path.join(directory, name + ".key")
        subprocess.run(["minisign", "-G", "-W", "-p", self.public_path, "-s", self.secret_path],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL)
        with open(self.public_path) as f:
            self.public_line = f.read().splitlines()[1]

    def sign(self, path, legacy=False, comment="corvane release"):
        """Signs the file at `path`; returns the .minisig text."""
        args = ["minisign", "-S", "-s", self.secret_path, "-m", path, "-x", path + ".minisig",
                "-t", comment] + (["-l"] if legacy else [])
        subprocess.run(args, check=True, capture_output=True, stdin=subprocess.DEVNULL)
        with open(path + ".minisig", "rb") as f:
            return f.read()


@dataclass
class Route:
    status: int = 200
    body: bytes = b""
    headers: dict = field(default_factory=dict)
    send_only: int = None  # write this many body bytes, then drop the connection


class ReleaseServer:
    """Serves `routes` (path -> Route) over HTTPS; `requested` records every path asked for."""

    def __init__(self, pki):
        self.routes = {}
        self.requested = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requested.append(self.path)
                route = server.routes.get(self.path, Route(404, b"404 page not found\n"))
                self.send_response(route.status)
                self.send_header("Content-Length", str(len(route.body)))
                for name, value in route.headers.items():
                    self.send_header(name, value)
                self.end_headers()
                body = route.body if route.send_only is None else route.body[:route.send_only]
                self.wfile.write(body)
                if route.send_only is not None:
                    self.close_connection = True

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(pki["server"], pki["key"])
        # The handshake happens in each request's thread, so one slow client blocks no other.
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True,
                                                do_handshake_on_connect=False)
        self.url = "https://127.0.0.1:%d" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def manifest(self, body):
        self.routes["/latest.json"] = Route(200, body.encode() if isinstance(body, str) else body)

    def publish(self, version, content, signature, name):
        """Puts a release executable and its signature under /v<version>/<name>."""
        path = "/v%s/%s" % (version, name)
        self.routes[path] = Route(200, content)
        if signature is not None:
            self.routes[path + ".minisig"] = Route(200, signature)
        return path

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
