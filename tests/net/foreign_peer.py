#!/usr/bin/env python3
"""A foreign server of discovery and data messages, run on its own simulated
device beside a device that runs the whole server with one registered app
("chatA", id 1, interaction type 7). Every message is written here byte by
byte; every message received is compared with the exact bytes expected.
Exit status 0 when every check held; otherwise the failed check is printed
to stderr and the status is nonzero.

Every mode takes: IP and MAC text of the server device, this device's MAC
text, IP and broadcast address; each begins once the server app's join and
its first data message (to app id 1, "ab") have come. UDP port 20012 and TCP
port 20013 of this device are served all the time: datagrams and messages
are collected, and every TCP message of version 2 or more gets its "zUEco"
confirmation.

  foreign_peer.py foreign IP MAC OWNMAC OWNIP BCAST
        answers the server app's join with an accept ("pyB", id 3), joins
        itself ("pyJoin", id 2), probes the app with an alive; sends it a
        TCP data message and an acknowledged datagram; checks
        the server app's data message to "pyB"; leaves with a byebye
        datagram (pyB) and a TCP byebye (pyJoin)
  foreign_peer.py hostile IP MAC OWNMAC OWNIP BCAST
        sends malformed discovery datagrams and TCP messages, checks what
        the server answers and that it goes on answering, then waits for
        the server app's last data message
  foreign_peer.py flood IP MAC OWNMAC OWNIP BCAST COUNT
        after a second data message of the server app (to app id 2, "ab"),
        sends COUNT datagrams of 8000 bytes of data to the app's type
"""
import socket
import struct
import threading
import time

from tcp_peer import TYPE, connect, expect_refused, fail, message, read_message, recv_exact, run_mode

UDP_PORT = 20012
TCP_PORT = 20013
NO_ORDER = struct.pack(">i", -1)

# The data of the foreign mode, both ways (the test sends the same bytes).
TCP_DATA = b"tcp \x00\x01\x7f\x80\xff|data"
UDP_DATA = b"udp \x00\xfe\xff|datagram"
# The test's data messages: 'a', 'b', ... for as many bytes as it sends.
A_TO_B = bytes(ord("a") + i % 26 for i in range(40))
GO = b"ab"
END = b"abc"


def text_payload(*parts):
    return b"|".join(p if isinstance(p, bytes) else p.encode() for p in parts) + b"\x00"


def discovery_datagram(local, payload, mtype=TYPE, length=None):
    """A "zUSin" datagram of version 3: no acknowledgement wanted (order -1)."""
    body = NO_ORDER + payload
    return message(b"zUSin", local, 0, 3, mtype, body, length)


def confirmation_of(msg):
    """The 16-byte "zUEco" that answers a TCP message: its id byte, version and type."""
    return b"zUEco\x00\x05" + msg[7:9] + msg[9:11] + b"dummy"


class Wire:
    """This device's ports 20012 and 20013: everything received, in order."""

    def __init__(self, own_ip):
        self.own_ip = own_ip
        self.cond = threading.Condition()
        self.datagrams = []  # (bytes, sender ip)
        self.messages = []   # (bytes, sender ip)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.udp.bind(("0.0.0.0", UDP_PORT))
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind(("0.0.0.0", TCP_PORT))
        self.tcp.listen(16)
        for body in (self._datagrams, self._accept):
            threading.Thread(target=body, daemon=True).start()

    def _datagrams(self):
        while True:
            data, (ip, _) = self.udp.recvfrom(65536)
            if ip == self.own_ip:
                continue  # our own broadcasts come back
            with self.cond:
                self.datagrams.append((data, ip))
                self.cond.notify_all()

    def _accept(self):
        while True:
            conn, (ip, _) = self.tcp.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self._read, args=(conn, ip), daemon=True).start()

    def _read(self, conn, ip):
        while True:
            msg = read_message(conn, 70)
            if msg is None:
                conn.close()
                return
            if msg[8] >= 2:
                conn.sendall(confirmation_of(msg))
            with self.cond:
                self.messages.append((msg, ip))
                self.cond.notify_all()

    def wait(self, store, match, timeout):
        """The first entry of store that match accepts; None on time-out."""
        deadline = time.time() + timeout
        with self.cond:
            while True:
                for data, ip in store:
                    if match(data, ip):
                        return data
                left = deadline - time.time()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def expect_datagram(self, want, what, timeout=10):
        if self.wait(self.datagrams, lambda d, _: d == want, timeout) is None:
            with self.cond:
                seen = [d for d, _ in self.datagrams]
            fail("%s: no datagram %r among %r" % (what, want, seen[-8:]))

    def expect_message(self, want, what, timeout=10):
        if self.wait(self.messages, lambda m, _: m == want, timeout) is None:
            with self.cond:
                seen = [m for m, _ in self.messages]
            fail("%s: no message %r among %r" % (what, want, seen[-8:]))

    def count(self, store, match):
        with self.cond:
            return len([1 for d, ip in store if match(d, ip)])

    def broadcast(self, data, to):
        self.udp.sendto(data, (to, UDP_PORT))


def send_confirmed(ip, msg, what, conn=None, want=None):
    """Sends one TCP message and checks its exact confirmation (by default
    the one that repeats the message's id byte)."""
    c = conn if conn is not None else connect(ip, TCP_PORT)
    c.sendall(msg)
    got = recv_exact(c, 16, 10)
    want = confirmation_of(msg) if want is None else want
    if got != want:
        fail("%s: confirmation %r, expected %r" % (what, got, want))
    if conn is None:
        c.close()


def join_of(wire, server_mac, timeout=20):
    """Waits for the server app's join and checks its bytes, then for its
    first data message (to app id 1), which it sends once it gets every
    event it asked for."""
    want = discovery_datagram(1, text_payload("VESK:join", server_mac, "chatA"))
    wire.expect_datagram(want, "join of chatA", timeout)
    wire.expect_message(message(b"zUUni", 1, 1, 3, TYPE, GO), "the first data message of chatA", timeout)


def newmember(local, server_mac, ip, mac, name):
    return discovery_datagram(local, text_payload("VESK:newmember", server_mac, ip, mac, name))


def accept_from_chat_a(server_mac, remote):
    return message(b"zUSin", 1, remote, 3, TYPE, text_payload("VESK:accept", server_mac, "chatA"))


def foreign(server_ip, server_mac, own_mac, own_ip, bcast):
    wire = Wire(own_ip)
    join_of(wire, server_mac)

    # The app's join answered: an accept of pyB (id 3) to the app (id 1).
    accept = message(b"zUSin", 3, 1, 3, TYPE, text_payload("VESK:accept", own_mac, "pyB"))
    send_confirmed(server_ip, accept, "accept of pyB")
    wire.expect_datagram(newmember(3, server_mac, own_ip, own_mac, "pyB"), "newmember of pyB")

    # Our own join: chatA accepts it over TCP, then announces pyJoin.
    wire.broadcast(discovery_datagram(2, text_payload("VESK:join", own_mac, "pyJoin")), bcast)
    wire.expect_message(accept_from_chat_a(server_mac, 2), "accept to pyJoin")
    wire.expect_datagram(newmember(2, server_mac, own_ip, own_mac, "pyJoin"), "newmember of pyJoin")

    # The server's probe form: sender id 15, addressed to chatA.
    probe = message(b"zUSin", 15, 1, 3, TYPE, text_payload("VESK:alive", own_mac, "VESKServer"))
    send_confirmed(server_ip, probe, "alive probe")
    wire.expect_message(accept_from_chat_a(server_mac, 15), "accept to the probe")

    send_confirmed(server_ip, message(b"zUUni", 3, 1, 3, TYPE, TCP_DATA), "data message")
    # An acknowledged datagram, order 0: the "zUEco" names that order.
    wire.broadcast(message(b"zUBrd", 3, 1, 3, TYPE, struct.pack(">i", 0) + UDP_DATA), server_ip)
    ack = b"zUEco" + struct.pack(">H", 9) + bytes([0x13, 3]) + struct.pack(">H", TYPE) + \
        struct.pack(">i", 0) + b"dummy"
    wire.expect_datagram(ack, "acknowledgement of the datagram")

    # chatA's data message to pyB, confirmed by the listener.
    wire.expect_message(message(b"zUUni", 1, 3, 3, TYPE, A_TO_B), "data message of chatA", 30)

    wire.broadcast(discovery_datagram(3, text_payload("VESK:byebye", own_mac, "pyB")), bcast)
    bye = message(b"zUSin", 2, 1, 3, TYPE, text_payload("VESK:byebye", own_mac, "pyJoin"))
    send_confirmed(server_ip, bye, "TCP byebye of pyJoin")
    return 0


def hostile(server_ip, server_mac, own_mac, own_ip, bcast):
    wire = Wire(own_ip)
    join_of(wire, server_mac)
    mac = own_mac.encode()

    datagrams = [
        ("header alone", message(b"zUSin", 4, 0, 3, TYPE, b"")),
        ("order field alone: a record of 20 bytes", discovery_datagram(4, b"")),
        ("unknown message type", discovery_datagram(4, text_payload("VESK:hello", own_mac, "x"))),
        ("text without a separator", discovery_datagram(4, b"VESKjoin\x00")),
        ("text with one separator", discovery_datagram(4, b"VESK:join|" + mac + b"\x00")),
        ("empty text", discovery_datagram(4, b"\x00")),
        ("newmember without a separator inside", discovery_datagram(
            4, text_payload("VESK:newmember", own_mac, "no-separators"))),
        ("newmember with one separator inside", discovery_datagram(
            4, text_payload("VESK:newmember", own_mac, own_ip, "only-one"))),
        ("type above 254", discovery_datagram(11, text_payload("VESK:join", own_mac, "type300"), mtype=300)),
        ("type 255", discovery_datagram(11, text_payload("VESK:join", own_mac, "type255"), mtype=255)),
        ("file-transfer type", discovery_datagram(11, text_payload("VESK:join", own_mac, "type4"), mtype=4)),
        ("byebye of an unknown app", discovery_datagram(8, text_payload("VESK:byebye", own_mac, "ghost"))),
        ("data datagram without bytes", message(b"zUBrd", 4, 1, 3, TYPE, NO_ORDER)),
        # Delivered to every app of the type, whichever app it names.
        ("data datagram for an app that is not registered", message(b"zUBrd", 4, 9, 3, TYPE, NO_ORDER + b"every")),
        ("newmember whose address is not one", discovery_datagram(
            7, text_payload("VESK:newmember", own_mac, "10.231.7.2.99999", own_mac, "badip"))),
        # Answered but not added: the server's own MAC makes it an app of its device.
        ("join with the server's MAC", discovery_datagram(6, text_payload("VESK:join", server_mac, "spoof"))),
        # Answered: the text ends at the payload's end.
        ("text without its zero", discovery_datagram(9, b"VESK:join|" + mac + b"|nozero")),
        # Answered: the names are cut to 259 and 17 characters.
        ("over-long name and MAC", discovery_datagram(10, text_payload("VESK:join", "m" * 40, "N" * 300))),
        # Answered, both: the first text ends where its message ends.
        ("two messages in one datagram, the first without its zero",
         message(b"zUSin", 2, 0, 3, TYPE, NO_ORDER + b"VESK:join|" + mac + b"|twoA") +
         discovery_datagram(3, text_payload("VESK:join", own_mac, "twoB"))),
        ("datagram larger than the receive buffer", discovery_datagram(0, text_payload("VESK:join", own_mac, "Y" * 9000))),
        # Answered: the last message of a datagram runs to its end.
        ("length field beyond the datagram", discovery_datagram(
            12, text_payload("VESK:join", own_mac, "lenlie"), length=1000)),
    ]
    for _, d in datagrams:
        wire.broadcast(d, server_ip)

    for remote, name in ((9, "nozero"), (12, "lenlie"), (2, "twoA"), (3, "twoB")):
        wire.expect_message(accept_from_chat_a(server_mac, remote), "accept to " + name)
        wire.expect_datagram(newmember(remote, server_mac, own_ip, own_mac, name), "newmember of " + name)
    wire.expect_message(accept_from_chat_a(server_mac, 6), "accept to the join with the server's MAC")
    wire.expect_message(accept_from_chat_a(server_mac, 10), "accept to the over-long join")
    wire.expect_datagram(newmember(10, server_mac, own_ip, "m" * 17, "N" * 259), "newmember with cut texts")

    # TCP messages on one connection: each confirmed, the connection kept.
    c = connect(server_ip, TCP_PORT)
    tcp = [
        ("empty payload: a record of 20 bytes", message(b"zUSin", 4, 1, 3, TYPE, b"")),
        ("join over TCP", message(b"zUSin", 4, 1, 3, TYPE, text_payload("VESK:join", own_mac, "tcpjoin"))),
        ("text without a separator", message(b"zUSin", 4, 1, 3, TYPE, b"garbage\x00")),
        ("alive for an app that is not registered",
         message(b"zUSin", 15, 9, 3, TYPE, text_payload("VESK:alive", own_mac, "VESKServer"))),
        ("byebye of an unknown app", message(b"zUSin", 8, 1, 3, TYPE, text_payload("VESK:byebye", own_mac, "ghost"))),
        ("over-long accept", message(b"zUSin", 13, 1, 3, TYPE, text_payload("VESK:accept", "k" * 40, "L" * 400))),
        ("accept without its zero", message(b"zUSin", 14, 1, 3, TYPE, b"VESK:accept|" + mac + b"|tcptail")),
        ("accept of the largest payload", message(b"zUSin", 1, 1, 3, TYPE, text_payload("VESK:accept", own_mac,
                                                                                        "X" * 65504))),
    ]
    for what, msg in tcp:
        send_confirmed(server_ip, msg, what, c)
    # Data messages: not delivered, except the one of an older peer that
    # names no app, which goes to the type's first app and is confirmed so.
    data = [
        ("data for an app that is not registered", message(b"zUUni", 4, 9, 3, TYPE, b"nobody"), None),
        ("data without bytes", message(b"zUUni", 4, 1, 3, TYPE, b""), None),
        ("data of an older peer that names no app", message(b"zUUni", 4, 0, 3, TYPE, b"old"),
         b"zUEco\x00\x05\x14\x03" + struct.pack(">H", TYPE) + b"dummy"),
    ]
    for what, msg, want in data:
        send_confirmed(server_ip, msg, what, c, want)
    wire.expect_datagram(newmember(13, server_mac, own_ip, "k" * 17, "L" * 259), "newmember of the over-long accept")
    wire.expect_datagram(newmember(14, server_mac, own_ip, own_mac, "tcptail"), "newmember of tcptail")
    wire.expect_datagram(newmember(1, server_mac, own_ip, own_mac, "X" * 259), "newmember of the largest accept")

    # Connections that end without an answer.
    broken = [
        ("type above 254", message(b"zUSin", 4, 1, 3, 300, text_payload("VESK:accept", own_mac, "t300")), False),
        ("length field beyond the bytes, then closed",
         message(b"zUSin", 12, 1, 3, TYPE, text_payload("VESK:accept", own_mac, "cut"), 1000), True),
        ("closed inside the header", b"zUS", True),
        ("unknown tag", message(b"zUBad", 4, 1, 3, TYPE, b"x"), False),
    ]
    expect_refused(server_ip, TCP_PORT, broken)

    # Still answering on the kept connection and on the discovery port.
    send_confirmed(server_ip, message(b"zUSin", 4, 1, 3, TYPE, b"VESK:unknown|" + mac + b"|x\x00"), "after", c)
    c.close()
    wire.broadcast(discovery_datagram(5, text_payload("VESK:join", own_mac, "final")), bcast)
    wire.expect_message(accept_from_chat_a(server_mac, 5), "accept to the final join")

    # The leave notices of two more apps of one connection, the first with a
    # name that filled its field in the request.
    wire.expect_datagram(discovery_datagram(2, text_payload("VESK:byebye", server_mac, "Z" * 259)),
                         "byebye of the app with the longest name", 30)
    wire.expect_datagram(discovery_datagram(3, text_payload("VESK:byebye", server_mac, "late")),
                         "byebye of the second app of its connection", 10)
    # The server app's last data message; nothing else came as data, and
    # nothing answered what should not be answered.
    wire.expect_message(message(b"zUUni", 1, 5, 3, TYPE, END), "the last data message", 60)
    data = wire.count(wire.messages, lambda m, _: m[:5] in (b"zUUni", b"zUChk", b"zUCon"))
    if data != 2:
        fail("%d data messages arrived, expected the first and the last one alone" % data)
    if wire.count(wire.datagrams, lambda d, _: d[:5] == b"zUSin" and d[7] == 6):
        fail("the join with the server's MAC was announced")
    if wire.count(wire.datagrams, lambda d, _: d[:5] in (b"zUBrd", b"zUHpt")):
        fail("a datagram of data arrived")
    probe_answers = wire.count(wire.messages, lambda m, _: m[7] == 0xF1)
    if probe_answers:
        fail("the probe of an unregistered app was answered %d times" % probe_answers)
    for remote in (0, 4, 7, 8, 11):
        if wire.count(wire.messages, lambda m, _: m[7] == (remote << 4) | 1):
            fail("app id %d was answered" % remote)
    return 0


def flood(server_ip, server_mac, own_mac, own_ip, bcast, count):
    wire = Wire(own_ip)
    join_of(wire, server_mac)
    wire.expect_message(message(b"zUUni", 1, 2, 3, TYPE, GO), "the second data message of chatA", 30)
    for i in range(count):
        wire.broadcast(message(b"zUBrd", 4, 1, 3, TYPE, NO_ORDER + struct.pack(">I", i) + b"F" * 7996), server_ip)
        time.sleep(0.0005)
    return 0


if __name__ == "__main__":
    import sys
    sys.exit(run_mode({
        "foreign": (foreign, [str, str, str, str, str]),
        "hostile": (hostile, [str, str, str, str, str]),
        "flood": (flood, [str, str, str, str, str, int]),
    }))
