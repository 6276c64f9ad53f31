"""Starting a JupyterLab server on a free loopback port, again on another port if one is taken.

A port is picked free by binding port 0 and letting it go; the server binds it
a moment later.  On a machine where many servers and kernels start at once,
another process can take the port in between: the server then exits at once
("port ... is not available"), and the start is tried again on a fresh port.
"""

import socket
import subprocess
import time
import urllib.request

PORT_TAKEN = "is not available"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _answers(url, token):
    try:
        with urllib.request.urlopen(f"{url}/api/status?token={token}", timeout=5) as response:
            return response.status == 200
    except OSError:
        return False


def start_lab_server(argv_for_port, *, token, env, cwd, log_path, timeout, attempts=5):
    """(process, url) of a server started by ``argv_for_port(port)`` that answers on 127.0.0.1.

    Its output goes to ``log_path``.  Raises ``RuntimeError`` with the log's
    end when it exits for another reason than a taken port, or does not answer
    within ``timeout`` seconds.
    """
    for _ in range(attempts):
        port = free_port()
        with open(log_path, "w") as log:
            process = subprocess.Popen(argv_for_port(port), env=env, stdout=log,
                                       stderr=subprocess.STDOUT, cwd=cwd)
        url = f"http://127.0.0.1:{port}"
        deadline, timed_out = time.monotonic() + timeout, False
        while not _answers(url, token):
            if process.poll() is not None:
                break
            if time.monotonic() > deadline:
                process.kill()
                process.wait(15)
                timed_out = True
                break
            time.sleep(0.5)
        else:
            return process, url
        with open(log_path) as log:
            text = log.read()
        if timed_out or PORT_TAKEN not in text:
            raise RuntimeError("the notebook server did not start:\n" + text[-3000:])
    raise RuntimeError(f"the notebook server found no free port in {attempts} tries:\n" + text[-3000:])
