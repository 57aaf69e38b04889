#!/usr/bin/env python3
"""A foreign peer of the transport's TCP content transfer on port 20013, run
on its own simulated device. Exit status 0 when every check held; otherwise
the failed check is printed to stderr and the status is nonzero.

  tcp_content_peer.py receiver-4096 PORT SIZE   listen; confirm the "zUChk",
                        offer a packet size of 4096 in the first
                        acknowledgement and check that every later packet is
                        at most 4096 bytes and the SIZE bytes arrive whole
  tcp_content_peer.py receiver-slow PORT SIZE   listen; confirm the "zUChk",
                        answer the first data packet 1.5 s late and in two
                        pieces, and check that the SIZE bytes arrive whole
                        with every packet sent once
  tcp_content_peer.py sender-hostile IP PORT    connect; send hostile names
                        and lengths, expect a cancel acknowledgement with
                        status 3 for each, then send one good file
  tcp_content_peer.py receiver-cancel PORT VALUE listen; confirm the
                        "zUChk" and answer the first content packet with a
                        cancel carrying VALUE as its error number
"""
import socket
import struct
import sys
import time

from tcp_peer import TYPE, confirmation, connect, fail, message, read_message, recv_exact, run_mode


def ack(app_byte, mtype, order, value, name_len):
    total = name_len + 20
    return (b"zUCak" + struct.pack(">H", total) + bytes([app_byte, 3]) + struct.pack(">H", mtype) +
            struct.pack(">ii", order, value) + b"\x00" * (name_len + 1))


def description(size, typ=0x1000, count=1, index=1, rid=77):
    return struct.pack(">QQQIIII5iI", 0, size, size, count, index, rid, typ, 0, 0, 0, 0, 0, 0)


def content(order, name, rest=b"", local=1, remote=2, name_len=None):
    n = len(name) if name_len is None else name_len
    return message(b"zUCon", local, remote, 3, TYPE, struct.pack(">i", order) + bytes([n & 0xFF]) + name + rest)


def first_part(size, custom=b"", custom_len=None, rid=77):
    c = len(custom) if custom_len is None else custom_len
    return struct.pack(">I", c) + custom + description(size, rid=rid)


def accept_checked(port):
    """The sender's connection, its "zUChk" confirmed."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("0.0.0.0", port))
    server.listen(8)
    server.settimeout(20)
    deadline = time.time() + 30
    while time.time() < deadline:
        conn, _ = server.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        m = read_message(conn, 5)
        if m is None:
            conn.close()  # the sender's port probe
            continue
        break
    else:
        fail("no connection with a message")
    if m[:5] != b"zUChk":
        fail("first message %r is not a connection check" % m[:5])
    conn.sendall(confirmation(m[7], m[8], struct.unpack(">H", m[9:11])[0]))
    return conn


def receiver_cancel(port, value):
    conn = accept_checked(port)
    m = read_message(conn, 10)
    if m is None or m[:5] != b"zUCon":
        fail("no content packet")
    conn.sendall(ack(m[7], TYPE, -3, value, m[15]))
    # The sender ends the content; its connection stays or closes.
    read_message(conn, 5)
    return 0


def receiver_4096(port, size):
    return receive_file(port, size, 4096, False)


def receiver_slow(port, size):
    return receive_file(port, size, 8192, True)


def receive_file(port, size, offer, slow):
    conn = accept_checked(port)
    received = b""
    expected = None
    first = True
    last_order = 0
    while True:
        m = read_message(conn, 10)
        if m is None:
            fail("connection ended before the last packet")
        if m[:5] != b"zUCon":
            fail("tag %r" % m[:5])
        if m[8] != 3 or struct.unpack(">H", m[9:11])[0] != TYPE:
            fail("header bytes %r" % m[:11])
        (order,) = struct.unpack(">i", m[11:15])
        n = m[15]
        name = m[16:16 + n]
        if b"_$ZU$_" not in name:
            fail("name %r carries no request marker" % name)
        data_at = 16 + n
        if first:
            if order != 0:
                fail("first order %d" % order)
            (c,) = struct.unpack(">I", m[data_at:data_at + 4])
            d = m[data_at + 4 + c:data_at + 4 + c + 64]
            expected = struct.unpack(">Q", d[8:16])[0]
            if expected != size:
                fail("description size %d, expected %d" % (expected, size))
            if len(m) != data_at + 4 + c + 64:
                fail("data in a file's first packet")
            conn.sendall(ack(m[7], TYPE, 0, offer, n))
            first = False
            continue
        if len(m) > offer:
            fail("packet of %d bytes after a %d offer" % (len(m), offer))
        if order == -4:
            conn.sendall(ack(m[7], TYPE, -4, 0, n))
            continue
        if order != -1 and order != last_order + 1:
            fail("packet %d after packet %d" % (order, last_order))
        last_order = order
        received += m[data_at:]
        answer = ack(m[7], TYPE, order, 0, n)
        if slow and order == 1:
            # Later than one read step of the sender, and in two pieces.
            time.sleep(1.5)
            conn.sendall(answer[:7])
            time.sleep(0.3)
            answer = answer[7:]
        conn.sendall(answer)
        if order == -1:
            break
    if len(received) != size:
        fail("received %d bytes, expected %d" % (len(received), size))
    for i in range(len(received)):
        if received[i] != (i * 7 + 3) & 0xFF:
            fail("byte %d is %d" % (i, received[i]))
    return 0


def expect_ack(c, name_len, order, value, what):
    got = recv_exact(c, name_len + 20, 5)
    if len(got) != name_len + 20 or got[:5] != b"zUCak":
        fail("%s: answer %r" % (what, got))
    if struct.unpack(">H", got[5:7])[0] != name_len + 20:
        fail("%s: length field %r" % (what, got[5:7]))
    o, v = struct.unpack(">ii", got[11:19])
    if (o, v) != (order, value):
        fail("%s: acknowledged (%d, %d), expected (%d, %d)" % (what, o, v, order, value))


def sender_hostile(ip, port):
    c = connect(ip, port)
    cases = [
        ("parent name", content(0, b"../evil.txt", first_part(4))),
        ("absolute name", content(0, b"/sdcard/abs.txt", first_part(4))),
        ("parent inside", content(0, b"a/../../evil2.txt", first_part(4))),
        ("backslash parent", content(0, b"..\\evil3.txt", first_part(4))),
        ("custom length beyond the message", content(0, b"c.txt", first_part(4, b"ab", 0x7FFFFFF0))),
        ("description cut short", content(0, b"d.txt", struct.pack(">I", 0) + b"\x00" * 20)),
        ("later packet without first", content(5, b"none.txt", b"xyz")),
    ]
    for what, m in cases:
        c.sendall(m)
        expect_ack(c, m[15], -3, 3, what)
    # A name length beyond the message.
    m = content(0, b"ab", first_part(1))
    m = m[:15] + bytes([250]) + m[16:]
    c.sendall(m)
    expect_ack(c, 250, -3, 3, "name length beyond the message")
    # The receiver still takes a good file on the same connection.
    c.sendall(content(0, b"good.txt_$ZU$_99", first_part(5, rid=99)))
    expect_ack(c, 16, 0, 8192, "good first packet")
    c.sendall(content(-1, b"good.txt_$ZU$_99", b"hello"))
    expect_ack(c, 16, -1, 0, "good last packet")
    c.close()
    return 0


if __name__ == "__main__":
    sys.exit(run_mode({
        "receiver-4096": (receiver_4096, [int, int]),
        "receiver-slow": (receiver_slow, [int, int]),
        "sender-hostile": (sender_hostile, [str, int]),
        "receiver-cancel": (receiver_cancel, [int, int]),
    }))
