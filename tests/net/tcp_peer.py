#!/usr/bin/env python3
"""A foreign peer of the transport's TCP messaging on port 20013, run on its
own simulated device. It checks the exact bytes the transport writes and
feeds it broken input. Exit status 0 when every check held; otherwise the
failed check is printed to stderr and the status is nonzero.

  tcp_peer.py receiver-bytes PORT     listen; check a confirmed and an
                                      unconfirmed message, answer exactly
  tcp_peer.py receiver-silent PORT    listen; never confirm; expect the
                                      message twice, on two connections
  tcp_peer.py sender-hostile IP PORT  connect; check the confirmation layout
                                      and that broken input is refused
"""
import os
import socket
import struct
import sys
import time

TYPE = 7


def fail(text):
    """Ends the peer with status 1; the message names the script that runs."""
    sys.stderr.write("%s: %s\n" % (os.path.basename(sys.argv[0]), text))
    sys.exit(1)


def message(tag, local, remote, version, mtype, payload, length=None):
    if length is None:
        length = len(payload)
    return (tag + struct.pack(">H", length) + bytes([(local & 0x0F) | (remote << 4), version]) +
            struct.pack(">H", mtype) + payload)


def confirmation(app_byte, version, mtype):
    return b"zUEco" + b"\x00\x05" + bytes([app_byte, version]) + struct.pack(">H", mtype) + b"dummy"


def recv_exact(conn, n, timeout):
    """Up to n bytes; fewer when the peer closed or the time ran out."""
    conn.settimeout(timeout)
    data = b""
    try:
        while len(data) < n:
            part = conn.recv(n - len(data))
            if not part:
                break
            data += part
    except socket.timeout:
        pass
    return data


def read_message(conn, timeout):
    header = recv_exact(conn, 11, timeout)
    if len(header) < 11:
        return None
    (length,) = struct.unpack(">H", header[5:7])
    payload = recv_exact(conn, length, timeout)
    if len(payload) < length:
        return None
    return header + payload


def listener(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.listen(8)
    return s


def accept_with_message(server, timeout):
    """The next connection that carries a message, with that message. The
    transport side probes the port first; such empty connections are skipped."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        server.settimeout(max(0.1, deadline - time.time()))
        try:
            conn, _ = server.accept()
        except socket.timeout:
            break
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        first = read_message(conn, 5)
        if first is not None:
            return conn, first
        conn.close()
    return None, None


def receiver_bytes(port):
    server = listener(port)
    conn, first = accept_with_message(server, 20)
    if conn is None:
        fail("no message arrived")
    want = message(b"zUUni", 1, 2, 3, TYPE, b"confirmed")
    if first != want:
        fail("confirmed message %r, expected %r" % (first, want))
    conn.sendall(confirmation(0x21, 3, TYPE))
    second = read_message(conn, 5)
    want = message(b"zUUni", 1, 2, 1, TYPE, b"unconfirmed")
    if second != want:
        fail("unconfirmed message %r, expected %r (version byte 1)" % (second, want))
    third = read_message(conn, 5)
    want = message(b"zUUni", 1, 2, 3, TYPE, b"after")
    if third != want:
        fail("third message %r, expected %r" % (third, want))
    conn.sendall(confirmation(0x21, 3, TYPE))
    rest = recv_exact(conn, 1, 10)
    if rest:
        fail("unexpected bytes after the third message: %r" % rest)
    return 0


def receiver_silent(port):
    server = listener(port)
    want = message(b"zUUni", 1, 2, 3, TYPE, b"never confirmed")
    copies = 0
    for _ in range(2):
        conn, got = accept_with_message(server, 20)
        if conn is None:
            fail("copy %d of the message did not arrive" % (copies + 1))
        if got != want:
            fail("message %r, expected %r" % (got, want))
        copies += 1
        # The sender gives up on this connection after its wait: it closes it.
        rest = recv_exact(conn, 1, 10)
        if rest:
            fail("unexpected bytes on connection %d: %r" % (copies, rest))
        conn.close()
    # No third copy.
    conn, got = accept_with_message(server, 3)
    if conn is not None:
        fail("a third copy arrived: %r" % got)
    return 0


def connect(ip, port):
    deadline = time.time() + 10
    while True:
        try:
            c = socket.create_connection((ip, port), timeout=2)
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return c
        except OSError:
            if time.time() > deadline:
                fail("cannot connect to %s:%d" % (ip, port))
            time.sleep(0.05)


def expect_closed(conn, name):
    rest = recv_exact(conn, 64, 5)
    if rest:
        fail("%s: answered %r instead of closing" % (name, rest))
    conn.settimeout(1)
    try:
        if conn.recv(1) != b"":
            fail("%s: connection still open" % name)
    except socket.timeout:
        fail("%s: connection still open" % name)
    except ConnectionResetError:
        pass
    conn.close()


def expect_refused(ip, port, cases):
    """Each case (name, bytes, close after sending) on a connection of its
    own, which the receiver must close without an answer."""
    for name, data, close_after in cases:
        h = connect(ip, port)
        h.sendall(data)
        if close_after:
            h.shutdown(socket.SHUT_WR)
        expect_closed(h, name)


def sender_hostile(ip, port):
    c = connect(ip, port)
    c.sendall(message(b"zUUni", 5, 1, 3, TYPE, b"exact"))
    got = recv_exact(c, 16, 5)
    want = b"zUEco\x00\x05\x15\x03\x00\x07dummy"
    if got != want:
        fail("confirmation %r, expected %r" % (got, want))
    c.sendall(message(b"zUUni", 5, 1, 1, TYPE, b"no answer"))
    got = recv_exact(c, 16, 0.5)
    if got:
        fail("version 1 message was answered: %r" % got)
    c.sendall(message(b"zUChk", 6, 1, 3, TYPE, b"\x00" * 5))
    got = recv_exact(c, 16, 5)
    if got != confirmation(0x16, 3, TYPE):
        fail("check confirmation %r" % got)
    c.sendall(message(b"zUUni", 5, 1, 2, TYPE, b"version two"))
    got = recv_exact(c, 16, 5)
    if got != confirmation(0x15, 2, TYPE):
        fail("version 2 confirmation %r" % got)

    cases = [
        ("unknown tag", message(b"zUBad", 5, 1, 3, TYPE, b"x"), False),
        ("type above 254", message(b"zUUni", 5, 1, 3, 300, b"x"), False),
        ("file-transfer type", message(b"zUUni", 5, 1, 3, 4, b"x"), False),
        ("length field beyond the bytes, then closed", message(b"zUUni", 5, 1, 3, TYPE, b"0123456789", 1000), True),
        ("closed inside the header", b"zUU", True),
    ]
    expect_refused(ip, port, cases)

    c.sendall(message(b"zUUni", 5, 1, 3, TYPE, b"END"))
    got = recv_exact(c, 16, 5)
    if got != confirmation(0x15, 3, TYPE):
        fail("END confirmation %r" % got)
    c.close()
    return 0


def run_mode(modes):
    """Runs the mode that the first argument names, modes[name] being the
    function and the converters of its arguments, with the arguments that
    follow."""
    name = sys.argv[1] if len(sys.argv) > 1 else ""
    if name not in modes:
        fail("unknown mode %r" % name)
    function, kinds = modes[name]
    if len(sys.argv) - 2 != len(kinds):
        fail("mode %s takes %d arguments" % (name, len(kinds)))
    return function(*[kind(a) for kind, a in zip(kinds, sys.argv[2:])])


if __name__ == "__main__":
    sys.exit(run_mode({
        "receiver-bytes": (receiver_bytes, [int]),
        "receiver-silent": (receiver_silent, [int]),
        "sender-hostile": (sender_hostile, [str, int]),
    }))
