#!/usr/bin/env python3
"""A foreign sender of the transport's UDP content transfer on port 20012,
run on its own simulated device. Exit status 0 when every check held;
otherwise the failed check is printed to stderr and the status is nonzero.

  udp_content_peer.py reorder IP   send a content of four 100-byte packets
                      in the order 1, 3, 4, 2 and check the cumulative
                      acknowledgements 1, 1, 1, 4; a repeat of 2 is answered
                      with 4 again; after 5 s of silence a "zUNak" with 4
                      comes; the empty flagged packet 5 completes the content
                      (acknowledged twice), and a packet after the end
                      gets that final order again; a data packet of a task
                      the receiver never heard of is answered with -3
  udp_content_peer.py silent IP   send the first packet and data packets 1
                      and 2 of a content, then nothing: the receiver (its
                      silences shortened to 300 and 1500 ticks) answers
                      with "zUNak" 2 while it waits and gives up with the
                      cancel acknowledgement -3 after about 1.5 s
  udp_content_peer.py tree IP   first packets named ../up.bin,
                      sub/../../up2.bin, ..\\up3.bin and sub//x.bin are each
                      answered with -3; two one-packet files of one task
                      named tree/sub/a.bin and tree/b.bin (index 1 and 2 of
                      2, the second's first packet sent once, right after
                      the first's end) are acknowledged and completed; a
                      name below the file tree/b.bin is answered with -3
  udp_content_peer.py fill IP   send 1400-byte data packets one by one into
                      a receive directory that holds 64 KiB: each is
                      acknowledged until the disk is full, then the cancel
                      acknowledgement -3 comes, and no acknowledged packet
                      lies beyond what the directory can hold
"""
import socket
import struct
import sys
import time

TYPE = 7
TASK = 4242
FLAG = 0x40000000
NAME = b"p.bin"


def fail(text):
    sys.stderr.write("udp_content_peer: %s\n" % text)
    sys.exit(1)


def content(task, order, payload, local=1, remote=2, name=NAME):
    body = struct.pack("<Ii", task, order) + bytes([len(name)]) + name + payload
    return (b"zUCon" + struct.pack(">H", len(body)) + bytes([(local & 0x0F) | (remote << 4), 3]) +
            struct.pack(">H", TYPE) + body)


def description(size, count=1, index=1, task=TASK):
    return struct.pack(">QQQIIII5iI", 0, size, size, count, index, task, 0x1000, 0, 0, 0, 0, 0, 0)


def chunk(i):
    return bytes(((i * 31 + k) & 0xFF) for k in range(100))


def answer(sock, timeout):
    """The next (tag, task, order) that arrives within timeout, or None."""
    sock.settimeout(timeout)
    try:
        data, _ = sock.recvfrom(2048)
    except socket.timeout:
        return None
    if len(data) != 19:
        fail("answer of %d bytes, not 19" % len(data))
    if struct.unpack(">H", data[5:7])[0] != 8:
        fail("answer payload length %d" % struct.unpack(">H", data[5:7])[0])
    task, order = struct.unpack(">ii", data[11:19])
    return data[:5].decode(), task, order


def expect(sock, tag, task, order, timeout=3.0):
    got = answer(sock, timeout)
    if got != (tag, task, order):
        fail("expected %s task %d order %d, got %r" % (tag, task, order, got))


def start(sock, peer, task, size):
    """The first packet, until the receiver answers (it may still be starting)."""
    for _ in range(20):
        sock.sendto(content(task, 0, description(size)), peer)
        got = answer(sock, 0.5)
        if got is not None:
            break
    if got != ("zUCak", task, 0):
        fail("first packet answered with %r" % (got,))


def silent(sock, peer):
    task = TASK + 7
    start(sock, peer, task, 1000)
    for order in (1, 2):
        sock.sendto(content(task, order, chunk(order)), peer)
        expect(sock, "zUCak", task, order)
    quiet_from = time.monotonic()
    naks = 0
    while True:
        got = answer(sock, 10.0)
        if got == ("zUNak", task, 2):
            naks += 1
            continue
        if got == ("zUCak", task, -3):
            break
        fail("while silent: %r" % (got,))
    waited = time.monotonic() - quiet_from
    if naks < 2 or not 1.3 <= waited <= 8.0:
        fail("gave up after %.2f s of silence with %d zUNak" % (waited, naks))
    print("peer ok")
    return 0


def fill(sock, peer):
    task = TASK + 9
    start(sock, peer, task, 1000)
    last = 0
    for order in range(1, 200):
        sock.sendto(content(task, order, bytes(1400)), peer)
        got = answer(sock, 3.0)
        if got == ("zUCak", task, order):
            last = order
            continue
        if got == ("zUCak", task, -3):
            break
        fail("packet %d answered with %r" % (order, got))
    else:
        fail("every packet acknowledged, the directory never full")
    if last * 1400 > 65536:
        fail("packet %d acknowledged beyond the 64 KiB the directory holds" % last)
    print("peer ok, refused after %d packets" % last)
    return 0


def first_answer(sock, peer, task, name, desc):
    """What the receiver answers to a first packet (sent until it does)."""
    for _ in range(20):
        sock.sendto(content(task, 0, desc, name=name), peer)
        got = answer(sock, 0.5)
        if got is not None:
            return got
    return None


def tree(sock, peer):
    # Names that would leave the receive directory are refused at once.
    for i, name in enumerate((b"../up.bin", b"sub/../../up2.bin", b"..\\up3.bin", b"sub//x.bin")):
        task = TASK + 20 + i
        got = first_answer(sock, peer, task, name, description(100, task=task))
        if got != ("zUCak", task, -3):
            fail("first packet named %r answered with %r" % (name, got))
    # Two files of one directory send: one task, index 1 and 2 of 2, the
    # second's first packet right after the first's end.
    task = TASK + 30
    files = ((b"tree/sub/a.bin", 1), (b"tree/b.bin", 2))
    for index, (name, i) in enumerate(files, 1):
        desc = description(100, count=len(files), index=index, task=task)
        if index == 1:
            got = first_answer(sock, peer, task, name, desc)
        else:
            sock.sendto(content(task, 0, desc, name=name), peer)
            got = answer(sock, 1.5)
        if got != ("zUCak", task, 0):
            fail("first packet of %r answered with %r" % (name, got))
        sock.sendto(content(task, 1 | FLAG, chunk(i), name=name), peer)
        expect(sock, "zUCak", task, 1 | FLAG)
        expect(sock, "zUCak", task, 1 | FLAG)
    # A directory where a file already lies cannot be made: refused.
    task = TASK + 40
    got = first_answer(sock, peer, task, b"tree/b.bin/c.bin", description(100, task=task))
    if got != ("zUCak", task, -3):
        fail("first packet below a file answered with %r" % (got,))
    print("peer ok")
    return 0


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("reorder", "silent", "fill", "tree"):
        fail("usage: udp_content_peer.py reorder|silent|fill|tree IP")
    peer = (sys.argv[2], 20012)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", 20012))
    if sys.argv[1] == "silent":
        return silent(sock, peer)
    if sys.argv[1] == "fill":
        return fill(sock, peer)
    if sys.argv[1] == "tree":
        return tree(sock, peer)
    start(sock, peer, TASK, 400)
    for order, acked in ((1, 1), (3, 1), (4, 1), (2, 4)):
        sock.sendto(content(TASK, order, chunk(order)), peer)
        expect(sock, "zUCak", TASK, acked)
    sock.sendto(content(TASK, 2, chunk(2)), peer)
    expect(sock, "zUCak", TASK, 4)
    quiet_from = time.monotonic()
    expect(sock, "zUNak", TASK, 4, timeout=8.0)
    waited = time.monotonic() - quiet_from
    if not 4.5 <= waited <= 7.0:
        fail("zUNak after %.2f s of silence" % waited)
    sock.sendto(content(TASK, 5 | FLAG, b""), peer)
    expect(sock, "zUCak", TASK, 5 | FLAG)
    expect(sock, "zUCak", TASK, 5 | FLAG)
    # A packet that comes after the end (as when both final answers are
    # lost) gets the final order again, not a cancel.
    for _ in range(20):
        sock.sendto(content(TASK, 3, chunk(3)), peer)
        got = answer(sock, 0.2)
        if got is not None:
            break
    if got != ("zUCak", TASK, 5 | FLAG):
        fail("packet after the end answered with %r" % (got,))
    sock.sendto(content(TASK + 1, 1, chunk(1)), peer)
    expect(sock, "zUCak", TASK + 1, -3)
    print("peer ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
