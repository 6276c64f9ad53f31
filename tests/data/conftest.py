"""Fixtures of the data tests: small frames and a cache folder per test."""

import numpy as np
import pandas as pd
import pytest


@pytest.fixture(autouse=True)
def _cache_in_tmp(tmp_path, monkeypatch):
    # No test writes into the source tree's cache folder.
    from kelvra.data import ingest

    monkeypatch.setattr(ingest, "CACHE_DIR", str(tmp_path / "cache"))


@pytest.fixture
def mixed_frame():
    """30 rows: numbers, text categories with gaps, an int-coded category, a weight, a text target."""
    gen = np.random.default_rng(3)
    n = 30
    colour = gen.choice(["red", "green", "blue"], size=n).astype(object)
    colour[[2, 11]] = np.nan
    return pd.DataFrame({
        "income": gen.normal(50, 10, size=n),
        "age": gen.integers(20, 60, size=n),
        "colour": colour,
        "grade": gen.integers(1, 4, size=n),
        "weight": gen.uniform(0.5, 2.0, size=n),
        "label": np.where(np.arange(n) % 3 == 0, "yes", "no"),
    })


@pytest.fixture
def friedman200():
    gen = np.random.default_rng(5)
    x = gen.uniform(size=(200, 5))
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3]
         + 5 * x[:, 4] + gen.normal(scale=0.5, size=200))
    frame = pd.DataFrame(x, columns=[f"X{i}" for i in range(5)])
    frame["target"] = y
    return frame


# ----------------------------------------------------------- loopback store
import shutil  # noqa: E402
import ssl  # noqa: E402
import subprocess  # noqa: E402
import threading  # noqa: E402
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer  # noqa: E402


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def _make_ca(folder, name):
    key, cert = f"{name}.key", f"{name}.pem"
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN={name}",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             "-addext", "subjectKeyIdentifier=hash", cwd=folder)
    return folder / key, folder / cert


def _make_server_cert(folder, ca_key, ca_cert, name):
    (folder / f"{name}.ext").write_text(
        "subjectAltName=IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\n"
        "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
        "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid,issuer\n")
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", "/CN=127.0.0.1",
             cwd=folder)
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", str(ca_cert), "-CAkey", str(ca_key),
             "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext",
             cwd=folder)
    return folder / f"{name}.pem", folder / f"{name}.key"


@pytest.fixture(scope="session")
def certificates(tmp_path_factory):
    """A test CA with a 127.0.0.1 server certificate, and a foreign CA with its own."""
    if shutil.which("openssl") is None:
        pytest.skip("the openssl tool is needed to make test certificates")
    folder = tmp_path_factory.mktemp("tls")
    ca_key, ca_cert = _make_ca(folder, "kelvra-test-ca")
    server = _make_server_cert(folder, ca_key, ca_cert, "server")
    foreign_key, foreign_cert = _make_ca(folder, "foreign-ca")
    foreign = _make_server_cert(folder, foreign_key, foreign_cert, "foreign")
    return {"ca": str(ca_cert), "server": server, "foreign": foreign}


class LocalStore:
    """An HTTPS file server on 127.0.0.1 serving CSV bodies from ``routes``.

    A route's value is the body, or a tuple for a misbehaving store:
    ``("truncate", body)`` announces the whole body and closes the connection
    after half of it; ``("redirect", location)`` answers 302; ``("page",
    body)`` answers 200 with an HTML body; ``("trickle", body, seconds)``
    sends one byte every ``seconds``; ``("slow-headers", body, seconds)`` sends
    its status line and headers that way; ``("unannounced", body)`` sends the
    body without a Content-Length.
    """

    def __init__(self, cert, key):
        self.routes = {}
        self.hits = []
        self.stopping = threading.Event()
        store = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                store.hits.append(self.path)
                body = store.routes.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                kind, body = (body[0], body[1:]) if isinstance(body, tuple) else ("plain", (body,))
                if kind == "slow-headers":
                    head = (f"HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\n"
                            f"Content-Length: {len(body[0])}\r\n\r\n").encode()
                    self.close_connection = True
                    try:
                        for index in range(len(head)):
                            if store.stopping.wait(body[1]):
                                return
                            self.wfile.write(head[index:index + 1])
                            self.wfile.flush()
                        self.wfile.write(body[0])
                    except OSError:
                        pass  # the client gave up
                    return
                if kind == "redirect":
                    self.send_response(302)
                    self.send_header("Location", body[0])
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/html" if kind == "page" else "text/csv")
                if kind != "unannounced":
                    self.send_header("Content-Length", str(len(body[0])))
                self.end_headers()
                if kind == "trickle":
                    for index in range(len(body[0])):
                        if store.stopping.wait(body[1]):
                            break
                        self.wfile.write(body[0][index:index + 1])
                        self.wfile.flush()
                else:
                    self.wfile.write(body[0][: len(body[0]) // 2] if kind == "truncate"
                                     else body[0])
                if kind in ("truncate", "unannounced", "trickle"):
                    self.close_connection = True

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(str(cert), str(key))
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.base = f"https://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def serve(self, name, frame):
        self.routes[f"/{name}.csv"] = frame.to_csv(index=False).encode()

    def stop(self):
        self.stopping.set()
        if self.thread is not None:
            self.server.shutdown()
            self.server.server_close()
            self.thread = None


@pytest.fixture
def store(certificates, monkeypatch):
    """A running store trusted through the loader's CA bundle; its links set in both modes."""
    from kelvra.data import ingest

    server = LocalStore(*certificates["server"])
    monkeypatch.setattr(ingest, "CA_BUNDLE", certificates["ca"])
    monkeypatch.setattr(ingest, "DOWNLOAD_TIMEOUT", 10.0)
    for key in ingest.DATA_LINK:
        monkeypatch.setitem(ingest.DATA_LINK, key, f"{server.base}{key}.csv")
        monkeypatch.setitem(ingest.DATA_LINK_INTERNAL, key, f"{server.base}internal/{key}.csv")
    yield server
    server.stop()


@pytest.fixture
def bike_frame():
    gen = np.random.default_rng(8)
    return pd.DataFrame({"season": gen.integers(1, 5, 40), "temp": gen.uniform(0, 1, 40).round(4),
                         "cnt": gen.integers(10, 500, 40)})


@pytest.fixture
def housing_frame():
    gen = np.random.default_rng(9)
    n = 200
    frame = pd.DataFrame({
        "MedInc": gen.uniform(1, 10, n).round(3),
        "AveRooms": gen.uniform(2, 9, n).round(2),
        "AveBedrms": gen.uniform(0.5, 3, n).round(2),
        "Population": gen.integers(100, 3000, n).astype(float),
        "AveOccup": gen.uniform(1, 12, n).round(2),
        "MedHouseVal": gen.uniform(0.5, 5, n).round(3),
    })
    # Ties around the 0.98 quantile and values above 5 in AveOccup.
    frame.loc[190:199, "AveRooms"] = 8.5
    return frame


@pytest.fixture
def foreign_store(certificates):
    """A store whose certificate comes from a CA the loader does not trust."""
    server = LocalStore(*certificates["foreign"])
    yield server
    server.stop()
