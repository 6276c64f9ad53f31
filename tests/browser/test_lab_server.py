"""The notebook server's start survives a port that another process took first."""

import importlib.util
import sys
from pathlib import Path

import pytest

_location = importlib.util.spec_from_file_location("_kelvra_lab_server_test",
                                                   Path(__file__).with_name("lab_server.py"))
lab_server = importlib.util.module_from_spec(_location)
_location.loader.exec_module(lab_server)

# Exits as JupyterLab does on a taken port while the marker file is missing (the
# first try), then answers /api/status as a server would.
FAKE_SERVER = r"""
import http.server, pathlib, sys
port, marker = int(sys.argv[1]), pathlib.Path(sys.argv[2])
if not marker.exists():
    marker.write_text("tried")
    print(f"ERROR: the Jupyter server could not be started because port {port} is not available.")
    sys.exit(1)
class Status(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200 if self.path.startswith("/api/status") else 404)
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", port), Status).serve_forever()
"""


def test_a_taken_port_is_tried_again_elsewhere(tmp_path):
    script = tmp_path / "fake_server.py"
    script.write_text(FAKE_SERVER)
    ports = []

    def argv(port):
        ports.append(port)
        return [sys.executable, str(script), str(port), str(tmp_path / "marker")]

    process, url = lab_server.start_lab_server(argv, token="t", env=None, cwd=tmp_path,
                                               log_path=tmp_path / "server.log", timeout=60)
    try:
        assert len(ports) == 2 and url == f"http://127.0.0.1:{ports[1]}"
    finally:
        process.kill()
        process.wait(15)


def test_another_failure_is_reported_with_the_log(tmp_path):
    argv = lambda port: [sys.executable, "-c", "print('no such extension'); raise SystemExit(3)"]  # noqa: E731
    with pytest.raises(RuntimeError, match="no such extension"):
        lab_server.start_lab_server(argv, token="t", env=None, cwd=tmp_path,
                                    log_path=tmp_path / "server.log", timeout=60)
