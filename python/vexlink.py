"""Send debug texts to a running Vextrel log viewer.

    import vexlink
    vexlink.send("Init done")

    import logging
    logging.getLogger().addHandler(vexlink.Handler())

send() waits until Vextrel has handled the text and returns at once, doing nothing, when no Vextrel
runs, or when what listens at the address runs as another user (only a Vextrel of the same effective
user gets the text). It never raises an error of its own into the calling program; an exception that
the program's own signal handler raises while send() waits (KeyboardInterrupt, a SIGALRM handler's
TimeoutError) reaches the caller. Each thread keeps one connection to Vextrel; a child process after
fork makes its own.

The address and the frame follow the wire that VexLinkWire.h and the README describe: a Unix stream
socket "TVextrel" in the user's runtime folder, written to only when the socket file and the process
listening on it (SO_PEERCRED) are the user's; a 16-byte header (magic "VXL1", process id, data 0,
text length, all u32 little-endian), the text, and a u32 0 as Vextrel's reply.
"""

import locale
import logging
import os
import socket
import stat
import struct
import threading

__all__ = ["send", "Handler", "socket_path", "MAX_TEXT_BYTES", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"]

SOCKET_NAME = "TVextrel"
FALLBACK_BASE = "/tmp"
FALLBACK_PREFIX = "TVextrel-"
MAGIC = b"VXL1"
REPLY_SIZE = 4
# MaxTextBytes: Vextrel refuses a frame that declares more; a longer text is sent cut to this length.
MAX_TEXT_BYTES = 64 * 1024 * 1024

_HEADER = struct.Struct("<4sIII")

# The frame's data flag that says fields follow the text's zero byte, and the fields (VexLinkWire.h).
DATA_FIELDS = 1
_FIELD = struct.Struct("<HH")
_FIELD_TIME, _FIELD_LEVEL, _FIELD_FILE, _FIELD_LINE = 1, 2, 3, 4
_FIELD_FUNCTION, _FIELD_CATEGORY, _FIELD_THREAD_ID, _FIELD_THREAD_NAME = 5, 6, 7, 8
MAX_FIELD_TEXT = 1024
MAX_FIELDS_BYTES = 8192
# Levels, as the level field carries them.
DEBUG, INFO, WARNING, ERROR, FATAL = 0, 1, 2, 3, 4


def _level_of(levelno):
    """The wire's level for a logging level number: ERROR is error, CRITICAL fatal."""
    if levelno >= logging.CRITICAL:
        return FATAL
    if levelno >= logging.ERROR:
        return ERROR
    if levelno >= logging.WARNING:
        return WARNING
    if levelno >= logging.INFO:
        return INFO
    return DEBUG


def _text_field(kind, value):
    if not value:
        return b""
    data = str(value).encode("utf-8", "surrogateescape").replace(b"\0", b"")
    if len(data) > MAX_FIELD_TEXT:
        data = data[:MAX_FIELD_TEXT]
        while data and (data[-1] & 0xC0) == 0x80:  # not in the middle of a character
            data = data[:-1]
        if data and data[-1] >= 0xC0:
            data = data[:-1]
    return _FIELD.pack(kind, len(data)) + data


def _fields(level=None, file=None, line=None, function=None, category=None, time_ns=None,
            thread_id=None, thread_name=None):
    """The field records of a message, as VexLinkWire.h lays them out."""
    out = b""
    if time_ns is not None:
        out += _FIELD.pack(_FIELD_TIME, 8) + struct.pack("<Q", time_ns & 0xFFFFFFFFFFFFFFFF)
    if level is not None and 0 <= level <= FATAL:
        out += _FIELD.pack(_FIELD_LEVEL, 1) + bytes([level])
    out += _text_field(_FIELD_FILE, file)
    if line:
        out += _FIELD.pack(_FIELD_LINE, 4) + struct.pack("<I", line & 0xFFFFFFFF)
    out += _text_field(_FIELD_FUNCTION, function)
    out += _text_field(_FIELD_CATEGORY, category)
    if thread_id is not None:
        out += _FIELD.pack(_FIELD_THREAD_ID, 8) + struct.pack("<Q", thread_id & 0xFFFFFFFFFFFFFFFF)
    out += _text_field(_FIELD_THREAD_NAME, thread_name)
    return out[:MAX_FIELDS_BYTES]
# struct ucred: pid_t pid, uid_t uid, gid_t gid.
_UCRED = struct.Struct("=iII")
# sockaddr_un.sun_path on Linux, including the terminating zero byte.
_SUN_PATH_SIZE = 108
# Texts up to this size go out in one write together with their header.
_JOIN_LIMIT = 64 * 1024


def _folder_usable(folder, uid):
    """A folder, not a symbolic link, owned by uid and closed to group and others."""
    try:
        st = os.lstat(folder)
    except OSError:
        return False
    return stat.S_ISDIR(st.st_mode) and st.st_uid == uid and (st.st_mode & 0o077) == 0


def socket_path():
    """Vextrel's address for this process, as bytes, or None when its folder is refused or missing.

    $XDG_RUNTIME_DIR/TVextrel when XDG_RUNTIME_DIR is an absolute path of a folder that the effective
    user owns and that grants nothing to group or others; else /tmp/TVextrel-<uid>/TVextrel under the
    same conditions. A sender never creates the folder.
    """
    uid = os.geteuid()
    runtime = os.environb.get(b"XDG_RUNTIME_DIR")
    if runtime and runtime.startswith(b"/") and len(runtime) < _SUN_PATH_SIZE \
            and _folder_usable(runtime, uid):
        folder = runtime
    else:
        folder = b"%s/%s%d" % (FALLBACK_BASE.encode(), FALLBACK_PREFIX.encode(), uid)
        if not _folder_usable(folder, uid):
            return None
    path = folder + b"/" + SOCKET_NAME.encode()
    return path if len(path) < _SUN_PATH_SIZE else None


def _encode(text):
    """The bytes to send: bytes as they are, str in the locale's encoding."""
    if isinstance(text, (bytes, bytearray, memoryview)):
        data = bytes(text)
    else:
        encoding = locale.getpreferredencoding(False)
        try:
            # surrogateescape gives back the original bytes of a str that came from undecodable bytes
            # (file names, command-line arguments).
            data = text.encode(encoding, "surrogateescape")
        except UnicodeEncodeError:
            # A character the locale cannot write is shown as its escape rather than lost.
            data = text.encode(encoding, "backslashreplace")
    zero = data.find(b"\0")
    if zero >= 0:
        data = data[:zero]
    return data[:MAX_TEXT_BYTES]


class _Connection:
    """One thread's connection, closed when the thread ends (its threading.local goes away)."""

    def __init__(self, sock):
        self.sock = sock
        self.owner = os.getpid()

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def __del__(self):
        self.close()


_local = threading.local()


def _connect(path):
    """A connection to the Vextrel at path, or None when none of this user's listens there."""
    uid = os.geteuid()
    # The socket file first (through a symbolic link, if the name is one): another user's is not even
    # connected to, so a listener of theirs that never accepts cannot hold send() in connect.
    try:
        st = os.stat(path)
    except OSError:
        return None
    if not stat.S_ISSOCK(st.st_mode) or st.st_uid != uid:
        return None
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
    try:
        sock.connect(path)
        # What decides is who listens, as the kernel reports it: the file may have been given to the
        # user, or replaced since it was looked at. Root is no exception.
        credentials = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, _UCRED.size)
        _, peer_uid, _ = _UCRED.unpack(credentials)
    except BaseException:
        sock.close()
        raise
    if peer_uid != uid:
        sock.close()
        return None
    return _Connection(sock)


def _disconnect():
    connection = getattr(_local, "connection", None)
    _local.connection = None
    if connection is not None:
        connection.close()


def _write_frame(sock, header, data):
    # MSG_NOSIGNAL: a program that restored SIGPIPE's default must not die when Vextrel has gone.
    if len(data) <= _JOIN_LIMIT:
        sock.sendall(header + data, socket.MSG_NOSIGNAL)
    else:
        sock.sendall(header, socket.MSG_NOSIGNAL)
        sock.sendall(data, socket.MSG_NOSIGNAL)


def _await_reply(sock):
    have = 0
    while have < REPLY_SIZE:
        chunk = sock.recv(REPLY_SIZE - have)
        if not chunk:
            raise ConnectionResetError("Vextrel closed the connection")
        have += len(chunk)


def _send(data, fields=b""):
    pid = os.getpid()
    connection = getattr(_local, "connection", None)
    if connection is not None and connection.owner != pid:
        # The parent's connection, inherited through fork. Closing the child's copy leaves the
        # parent's connection alone.
        _disconnect()
        connection = None
    if fields:
        data = data[: MAX_TEXT_BYTES - len(fields) - 1] + b"\0" + fields
        header = _HEADER.pack(MAGIC, pid & 0xFFFFFFFF, DATA_FIELDS, len(data))
    else:
        header = _HEADER.pack(MAGIC, pid & 0xFFFFFFFF, 0, len(data))
    # A kept connection may lead to a Vextrel that has ended since; one new connection is tried then.
    for _ in range(2):
        reused = connection is not None
        if not reused:
            path = socket_path()
            if path is None:
                return
            connection = _connect(path)  # a refused connect is an OSError: nobody listens
            if connection is None:
                return
            _local.connection = connection
        try:
            _write_frame(connection.sock, header, data)
        except (BrokenPipeError, ConnectionResetError) as error:
            if not _raised_by_the_exchange(error):
                raise
            # Vextrel handles whole frames only, so a frame cut short was not shown: sending it again
            # on a new connection cannot show it twice.
            _disconnect()
            connection = None
            if reused:
                continue
            return
        # Once the whole frame is out it may have been shown: it is never sent again.
        _await_reply(connection.sock)
        return


# The globals of the code that runs inside send(): this module's and those of the standard modules whose
# Python code it calls.
_OWN_CODE = (globals(), vars(socket), vars(locale))


def _raised_by_the_exchange(error):
    """Whether error began in this module's own calls (a system call that failed, or a raise of its
    own) rather than in other Python code that ran meanwhile.

    A signal handler of the program runs inside whatever call it interrupts, a socket call that
    waits included (PEP 475: the call is retried unless the handler raises, and then raises what the
    handler raised). The handler's frame is then where the exception began, whatever its type: a
    TimeoutError or BrokenPipeError of a SIGALRM handler is told apart from the socket's own that way.
    """
    tb = error.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return any(tb.tb_frame.f_globals is code for code in _OWN_CODE)


def send(text, **fields):
    """Sends text to a running Vextrel as one message and waits until Vextrel has handled it.

    Keyword arguments say what else the message carries, each optional: level (DEBUG ... FATAL),
    file, line, function, category, time_ns (time.time_ns() at the call), thread_id, thread_name. A
    Vextrel that knows no such fields shows the text alone.

    text may be str (encoded with the locale's encoding), bytes (sent unchanged) or any other object
    (sent as str(text)). The text ends at its first zero byte, as in C; a text longer than
    MAX_TEXT_BYTES is cut to that length. Without a Vextrel, or on any error, nothing is sent and
    nothing is raised; an exception raised by a signal handler of the program while send waits
    reaches the caller.
    """
    if not isinstance(text, (str, bytes, bytearray, memoryview)):
        try:
            text = str(text)
        except Exception:
            return  # an object that cannot be written is not sent
    try:
        _send(_encode(text), _fields(**fields) if fields else b"")
    except BaseException as error:
        # Whatever broke off the exchange, the connection may hold half a frame or an unread reply:
        # drop it, so that the next message starts on a clean one.
        _disconnect()
        if not (isinstance(error, Exception) and _raised_by_the_exchange(error)):
            raise


class Handler(logging.Handler):
    """A logging handler that sends each formatted record to Vextrel as one message, with the record's
    level, source file, line, function, logger name, thread and creation time."""

    def emit(self, record):
        try:
            text = self.format(record)
            created_ns = getattr(record, "created_ns", None)  # Python 3.13 and later
            if created_ns is None:
                created_ns = int(record.created * 1e9)
            fields = dict(level=_level_of(record.levelno), file=record.pathname, line=record.lineno,
                          function=record.funcName, category=record.name, time_ns=created_ns,
                          thread_id=getattr(record, "thread_native_id", None) or threading.get_native_id(),
                          thread_name=record.threadName)
        except Exception:
            self.handleError(record)
            return
        send(text, **fields)
