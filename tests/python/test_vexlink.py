"""The Python sender against Vextrel's real receiving end (vexlink_test_receiver, built from engine/)."""

import errno
import logging
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import struct
import threading
import time

import pytest

import vexlink

RECEIVER = os.environ.get("VEXLINK_TEST_RECEIVER")
DEADLINE = 30  # seconds; only ever reached when something is broken

pytestmark = pytest.mark.skipif(not RECEIVER, reason="VEXLINK_TEST_RECEIVER is not set (run through ctest)")


class ReceivingEnd:
    """The receiving end in its own process; a thread collects its lines as they come."""

    def __init__(self, socket_path):
        self.process = subprocess.Popen([RECEIVER, socket_path], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        assert self.lines.get(timeout=DEADLINE) == b"listening"

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip(b"\n"))

    def messages(self, count):
        """The next `count` messages as (process id, size, text or None for big texts)."""
        result = []
        for _ in range(count):
            pid, size, text = self.lines.get(timeout=DEADLINE).split(b" ")
            result.append((int(pid), int(size), None if text == b"-" else bytes.fromhex(text.decode())))
        return result

    def texts(self, count):
        return [text for _, _, text in self.messages(count)]

    def nothing_more(self):
        return self.lines.empty()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=DEADLINE)
        self.reader.join(timeout=DEADLINE)
        self.process.stdout.close()


@pytest.fixture
def runtime_dir(monkeypatch):
    """A private runtime folder (mode 0700) that the address rule picks; /tmp keeps its path short."""
    folder = tempfile.mkdtemp(prefix="vexlink-py-")
    monkeypatch.setenv("XDG_RUNTIME_DIR", folder)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def vextrel(runtime_dir):
    end = ReceivingEnd(os.path.join(runtime_dir, "TVextrel"))
    yield end
    end.stop()


@pytest.mark.parametrize("text, expected", [
    ("Init done", b"Init done"),
    ("", b""),
    ("Сообщение, ünïcödé", "Сообщение, ünïcödé".encode("utf-8")),
    (bytes(range(1, 256)), bytes(range(1, 256))),
    (bytearray(b"\xff\xfe raw"), b"\xff\xfe raw"),
    ("before\0after", b"before"),
    (b"bytes\0too", b"bytes"),
    ("one\r\ntwo\n", b"one\r\ntwo\n"),
    (os.fsdecode(b"caf\xe9.txt"), b"caf\xe9.txt"),  # a file name that is not UTF-8 keeps its bytes
    (42, b"42"),
])
def test_send_delivers_text_and_process_id(vextrel, text, expected):
    assert vexlink.send(text) is None
    # send() returns after Vextrel's reply, so the message has been handled by now.
    assert vextrel.messages(1) == [(os.getpid(), len(expected), expected)]


def test_text_over_the_limit_arrives_cut_to_it(vextrel):
    vexlink.send(b"h" * (vexlink.MAX_TEXT_BYTES + 10))
    vexlink.send("after")
    (pid, size, _), (_, _, after) = vextrel.messages(2)
    assert (pid, size, after) == (os.getpid(), vexlink.MAX_TEXT_BYTES, b"after")


def test_without_vextrel_send_does_nothing_and_raises_nothing(runtime_dir):
    vexlink.send("nobody listens")  # no socket file at all

    # A socket file that nobody answers on, as a crashed Vextrel leaves it.
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(os.path.join(runtime_dir, "TVextrel"))
    stale.close()
    vexlink.send("still nobody")
    vexlink.send(b"")

    # Something that is not a socket at all.
    os.unlink(os.path.join(runtime_dir, "TVextrel"))
    with open(os.path.join(runtime_dir, "TVextrel"), "w") as plain:
        plain.write("not a socket")
    vexlink.send("nobody here either")


NOBODY = 65534

# Listens as another user on the path given; accepts and reads nothing until a line comes on standard
# input, then takes every connection waiting and prints "<connections> <bytes read> <all closed>".
_FOREIGN_LISTENER = r"""
import socket, sys
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(sys.argv[1])
server.listen(64)
print("listening", flush=True)
sys.stdin.readline()
server.setblocking(False)
connections = received = 0
all_closed = True
while True:
    try:
        connection, _ = server.accept()
    except BlockingIOError:
        break
    connections += 1
    while True:
        try:
            chunk = connection.recv(4096, socket.MSG_DONTWAIT)
        except BlockingIOError:
            all_closed = False
            break
        if not chunk:
            break
        received += len(chunk)
    connection.close()
print(connections, received, all_closed, flush=True)
"""


class ForeignListener:
    """A socket on which a process of another user listens, named TVextrel in the runtime folder."""

    def __init__(self, runtime_dir, file_is_mine):
        self.folder = tempfile.mkdtemp(prefix="vexlink-foreign-")
        os.chown(self.folder, NOBODY, NOBODY)
        path = os.path.join(self.folder, "sock")
        self.process = subprocess.Popen([sys.executable, "-I", "-c", _FOREIGN_LISTENER, path],
                                        user=NOBODY, group=NOBODY, extra_groups=[], cwd="/",
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert self.process.stdout.readline() == b"listening\n"
        if file_is_mine:
            # Only the listening process's credentials show whose it is now.
            os.chown(path, os.geteuid(), os.getegid())
        os.symlink(path, os.path.join(runtime_dir, "TVextrel"))

    def take_waiting(self):
        """Lets the listener take the connections waiting for it: (connections, bytes read, all closed)."""
        out, _ = self.process.communicate(b"go\n", timeout=DEADLINE)
        connections, received, all_closed = out.split()
        return int(connections), int(received), all_closed == b"True"

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=DEADLINE)
        shutil.rmtree(self.folder, ignore_errors=True)


def _returns(call):
    """Whether call returns by itself; it runs on a thread of its own, left behind when it hangs."""
    thread = threading.Thread(target=call, daemon=True)
    thread.start()
    thread.join(DEADLINE)
    return not thread.is_alive()


# The name in the user's own runtime folder may lead to another user's socket. Nothing may go there, and
# send() must not wait for a reply that will never come: it returns while the listener has not even
# accepted yet, as when no Vextrel runs.
@pytest.mark.parametrize("file_is_mine, connections", [
    (False, 0),  # not even connected to
    (True, 2),   # connected, then refused by the listener's credentials before a byte is written
], ids=["socket file of another user", "socket file given to this user"])
def test_listener_of_another_user_gets_no_byte_and_send_returns(runtime_dir, file_is_mine, connections):
    if os.geteuid() != 0:
        pytest.skip("a listener of another user needs root to change user (this runs as uid %d)"
                    % os.geteuid())
    foreign = ForeignListener(runtime_dir, file_is_mine)
    try:
        assert _returns(lambda: (vexlink.send("secret"), vexlink.send(b"second secret"))), \
            "send waited for the other user's listener"
        assert foreign.take_waiting() == (connections, 0, True)
    finally:
        foreign.stop()


class SilentReceiver:
    """A listener that reads the frame and never replies; once the whole frame is in, it sets off the
    alarm, so the alarm is what ends send's wait. It then reads on until the sender lets go."""

    def __init__(self, runtime_dir, frame_size):
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(os.path.join(runtime_dir, "TVextrel"))
        self.server.listen(1)
        self.frame_size = frame_size
        self.received = None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        # The alarm is for the thread that waits in send: a signal goes to a thread that does not block it.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})
        connection, _ = self.server.accept()
        with connection:
            received = b""
            while len(received) < self.frame_size:
                chunk = connection.recv(self.frame_size - len(received))
                if not chunk:
                    break
                received += chunk
            signal.setitimer(signal.ITIMER_REAL, 0.001)
            while True:
                chunk = connection.recv(4096)
                if not chunk:
                    break
                received += chunk
        self.received = received

    def close(self):
        self.thread.join(DEADLINE)
        self.server.close()


@pytest.mark.parametrize("raised", [
    TimeoutError("alarm"),  # an OSError, as the socket's own errors are
    BrokenPipeError(errno.EPIPE, "alarm"),  # what send takes for a Vextrel that has gone
    LookupError("alarm"),
    KeyboardInterrupt(),
], ids=lambda raised: type(raised).__name__)
def test_exception_of_a_signal_handler_while_send_waits_reaches_the_caller(runtime_dir, raised):
    def on_alarm(signum, frame):
        raise raised

    text = b"waits for a reply"
    receiver = SilentReceiver(runtime_dir, 16 + len(text))
    previous = signal.signal(signal.SIGALRM, on_alarm)
    try:
        with pytest.raises(type(raised)) as caught:
            vexlink.send(text)
        assert caught.value is raised
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        receiver.close()
    # The exchange that was broken off is dropped: one whole frame came, then the end, and nothing
    # was sent again.
    assert receiver.received == vexlink._HEADER.pack(vexlink.MAGIC, os.getpid(), 0, len(text)) + text


def test_reconnects_once_after_vextrel_restarted(runtime_dir):
    path = os.path.join(runtime_dir, "TVextrel")
    first = ReceivingEnd(path)
    vexlink.send("to the first")
    assert first.texts(1) == [b"to the first"]
    first.stop()  # this thread keeps its connection to the Vextrel that has gone

    second = ReceivingEnd(path)
    try:
        vexlink.send("to the second")
        assert second.messages(1) == [(os.getpid(), 13, b"to the second")]
    finally:
        second.stop()


def test_threads_keep_their_own_order(vextrel):
    threads_count, per_thread = 4, 50

    def sender(t):
        for m in range(per_thread):
            vexlink.send("%d:%d" % (t, m))

    threads = [threading.Thread(target=sender, args=(t,)) for t in range(threads_count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    texts = vextrel.texts(threads_count * per_thread)
    for t in range(threads_count):
        mine = [text for text in texts if text.startswith(b"%d:" % t)]
        assert mine == [b"%d:%d" % (t, m) for m in range(per_thread)]


def test_child_after_fork_uses_its_own_connection(vextrel):
    vexlink.send("parent before")
    child = os.fork()
    if child == 0:
        try:
            vexlink.send("child")
        finally:
            os._exit(0)
    os.waitpid(child, 0)
    vexlink.send("parent after")
    parent = os.getpid()
    assert [(pid, text) for pid, _, text in vextrel.messages(3)] == [
        (parent, b"parent before"), (child, b"child"), (parent, b"parent after")]


def test_logging_handler_sends_each_formatted_record(vextrel):
    logger = logging.getLogger("vexlink.test")
    logger.propagate = False
    logger.setLevel(logging.DEBUG)
    handler = vexlink.Handler()
    handler.setFormatter(logging.Formatter("%(levelname)s %(name)s: %(message)s"))
    logger.addHandler(handler)
    try:
        logger.debug("disk %d%% full", 93)
        logger.warning("Внимание")
        try:
            raise ValueError("bad value")
        except ValueError:
            logger.exception("it failed")
        texts = vextrel.texts(3)
        assert texts[0] == b"DEBUG vexlink.test: disk 93% full"
        assert texts[1] == "WARNING vexlink.test: Внимание".encode("utf-8")
        # A record with its traceback is one message, line breaks and all.
        assert texts[2].startswith(b"ERROR vexlink.test: it failed\nTraceback (most recent call last):\n")
        assert texts[2].endswith(b"ValueError: bad value")
    finally:
        logger.removeHandler(handler)


def test_logging_handler_reports_a_bad_record_as_logging_does(vextrel, capsys):
    logger = logging.getLogger("vexlink.test.bad")
    logger.propagate = False
    handler = vexlink.Handler()
    logger.addHandler(handler)
    try:
        logger.error("%d items", "not a number")  # raises nothing into the program
        logger.error("next")
        assert vextrel.texts(1) == [b"next"]
        assert "--- Logging error ---" in capsys.readouterr().err
    finally:
        logger.removeHandler(handler)


def _address_case(root, runtime, fallback_mode):
    """Builds a runtime folder of the kind named and the fallback folder; returns the runtime value."""
    uid = os.geteuid()
    good = os.path.join(root, "run")
    os.mkdir(good, 0o700)
    if fallback_mode is not None:
        os.mkdir(os.path.join(root, "TVextrel-%d" % uid), fallback_mode)
        os.chmod(os.path.join(root, "TVextrel-%d" % uid), fallback_mode)
    if runtime == "good":
        return good
    if runtime == "open":
        os.chmod(good, 0o755)
        return good
    if runtime == "symlink":
        os.symlink(good, os.path.join(root, "link"))
        return os.path.join(root, "link")
    if runtime == "relative":
        return "run"
    if runtime == "too long":
        return good + "/" + "x" * 120
    return None


@pytest.mark.parametrize("runtime, fallback_mode, expected", [
    ("good", None, "run/TVextrel"),
    ("open", 0o700, "fallback"),
    ("symlink", 0o700, "fallback"),
    ("relative", 0o700, "fallback"),
    ("too long", 0o700, "fallback"),
    (None, 0o700, "fallback"),
    (None, None, None),   # no Vextrel has made the fallback folder yet
    (None, 0o755, None),  # open to others: refused
    ("open", 0o750, None),
])
def test_address_rule(monkeypatch, tmp_path, runtime, fallback_mode, expected):
    root = str(tmp_path)
    value = _address_case(root, runtime, fallback_mode)
    if value is None:
        monkeypatch.delenv("XDG_RUNTIME_DIR", raising=False)
    else:
        monkeypatch.setenv("XDG_RUNTIME_DIR", value)
    monkeypatch.setattr(vexlink, "FALLBACK_BASE", root)
    path = vexlink.socket_path()
    if expected == "fallback":
        expected = "TVextrel-%d/TVextrel" % os.geteuid()
    assert path == (None if expected is None else os.fsencode(os.path.join(root, expected)))


def test_str_in_a_locale_that_is_not_utf8(vextrel):
    # The C locale, with Python's UTF-8 defaults switched off: its encoding is ASCII.
    # The command line itself stays ASCII: the text is written with escapes.
    script = "import vexlink; vexlink.send('plain'); vexlink.send('\\u041f\\u0440\\u0438\\u0432\\u0435\\u0442, caf\\xe9')"
    env = dict(os.environ, LC_ALL="C", LANG="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0")
    subprocess.run([sys.executable, "-c", script], env=env, check=True, timeout=DEADLINE)
    assert vextrel.texts(2) == [b"plain", b"\\u041f\\u0440\\u0438\\u0432\\u0435\\u0442, caf\\xe9"]


class FrameCatcher:
    """A bare listener that takes one frame as it is on the wire, answers it, and keeps it."""

    def __init__(self, runtime_dir):
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(os.path.join(runtime_dir, "TVextrel"))
        self.server.listen(1)
        self.frames = queue.Queue()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _read(self, conn, size):
        data = b""
        while len(data) < size:
            chunk = conn.recv(size - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _serve(self):
        conn, _ = self.server.accept()
        with conn:
            magic, pid, flags, length = struct.unpack("<4sIII", self._read(conn, 16))
            self.frames.put((flags, self._read(conn, length)))
            conn.sendall(b"\0\0\0\0")

    def close(self):
        self.thread.join(timeout=DEADLINE)
        self.server.close()


def parse_fields(records):
    """The fields of VexLinkWire.h, read independently of the module under test."""
    fields = {}
    at = 0
    while at < len(records):
        kind, size = struct.unpack_from("<HH", records, at)
        value = records[at + 4:at + 4 + size]
        at += 4 + size
        fields[kind] = value
    return fields


def test_logging_handler_sends_the_records_level_place_logger_thread_and_time(runtime_dir):
    catcher = FrameCatcher(runtime_dir)
    logger = logging.getLogger("app.disk")
    logger.propagate = False
    logger.setLevel(logging.DEBUG)
    handler = vexlink.Handler()
    logger.addHandler(handler)
    result = {}

    def log():
        result["before"] = time.time_ns()
        result["line"] = sys._getframe().f_lineno + 1
        logger.error("disk %d%% full", 93)

    try:
        worker = threading.Thread(target=log, name="writer-1")
        worker.start()
        worker.join(timeout=DEADLINE)
        flags, payload = catcher.frames.get(timeout=DEADLINE)
    finally:
        logger.removeHandler(handler)
        catcher.close()
    assert flags == 1
    text, _, records = payload.partition(b"\0")
    assert text == b"disk 93% full"
    fields = parse_fields(records)
    assert fields[2] == bytes([3])  # ERROR is error
    assert fields[3] == __file__.encode()
    assert struct.unpack("<I", fields[4])[0] == result["line"]
    assert fields[5] == b"log"
    assert fields[6] == b"app.disk"
    assert fields[8] == b"writer-1"
    assert struct.unpack("<Q", fields[7])[0] > 0
    assert struct.unpack("<Q", fields[1])[0] >= result["before"] - 10**6  # created is kept to the microsecond


@pytest.mark.parametrize("levelno, level", [
    (logging.DEBUG, 0), (logging.INFO, 1), (logging.WARNING, 2), (logging.ERROR, 3), (logging.CRITICAL, 4),
    (5, 0), (25, 1), (45, 3), (60, 4),
])
def test_logging_levels_map_to_the_wires(levelno, level):
    assert vexlink._level_of(levelno) == level
