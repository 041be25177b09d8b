"""Starts the real server program for end-to-end tests and cleans up after it.

Every test gets its own scratch root and a fresh loopback port; the server runs headless with its
log on stdout, which the harness collects so a test can look at the log lines too.
"""
import ftplib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

SERVER = os.environ.get("NB_SERVER", "")
USER = "NorbitTester"
PASSWORD = "mivoraplexan"
START_TIMEOUT = 20  # seconds; a sanitizer build starts slowly


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def open_fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def sanitized(pid):
    """True when the process runs with a sanitizer, whose memory and descriptors are its own."""
    with open(f"/proc/{pid}/maps") as f:
        return any(name in line for line in f for name in ("libasan", "libtsan", "libubsan"))


class RunningServer:
    def __init__(self, root=None, extra_args=(), tls="none", keys_dir=None):
        if not SERVER:
            raise unittest.SkipTest("NB_SERVER is not set")
        self.tmp = tempfile.mkdtemp(prefix="nbftp-e2e-")
        self.root = root or os.path.join(self.tmp, "root")
        os.makedirs(self.root, exist_ok=True)
        self.port = free_port()
        self.lines = []
        self.lock = threading.Lock()
        self.started = threading.Event()
        # Key containers go to a scratch folder, never below $HOME.
        self.keys_dir = keys_dir or os.path.join(self.tmp, "keys")
        env = dict(os.environ, NORBIT_KEYS_DIR=self.keys_dir)
        self.proc = subprocess.Popen(
            [SERVER, "--headless", "--port", str(self.port), "--root", self.root,
             "--tls", tls, *extra_args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace", env=env)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not self.started.wait(START_TIMEOUT):
            self.stop()
            raise RuntimeError("server did not start: " + self.proc.stderr.read())

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))
            if line.strip() == "Start Server":
                self.started.set()

    def log(self):
        with self.lock:
            return list(self.lines)

    def wait_for_log(self, predicate, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(predicate(line) for line in self.log()):
                return True
            time.sleep(0.05)
        return False

    def client(self, user=USER, password=PASSWORD, timeout=30):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=timeout)
        if user is not None:
            ftp.login(user, password)
        return ftp

    def url(self, path="", user=USER, password=PASSWORD):
        return f"ftp://{user}:{password}@127.0.0.1:{self.port}/{path}"

    def stop(self):
        """Stops the server with SIGTERM; returns its exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)
        for pipe in (self.proc.stdout, self.proc.stderr):
            pipe.close()
        shutil.rmtree(self.tmp, ignore_errors=True)
        return self.proc.returncode


class ServerTestCase(unittest.TestCase):
    """One server for the whole class; each test works in its own scratch folder below the root."""

    server = None

    @classmethod
    def setUpClass(cls):
        cls.server = RunningServer()

    @classmethod
    def tearDownClass(cls):
        code = cls.server.stop()
        if code != 0:
            raise AssertionError(f"server exited with {code}")

    def root_path(self, *parts):
        return os.path.join(self.server.root, *parts)
