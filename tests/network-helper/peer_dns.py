#!/usr/bin/python3
# The DNS server of the tests' tunnel peer: UDP port 53 on every address of its namespace. Every
# A question gets 192.0.2.53; each query is printed with the address it came from, one a line.
import socket
import struct
import sys

ANSWER = bytes([192, 0, 2, 53])

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("0.0.0.0", 53))
print("ready", flush=True)
while True:
    data, peer = sock.recvfrom(1500)
    if len(data) < 12:
        continue
    ident, flags, qdcount = struct.unpack("!HHH", data[:6])
    at, labels = 12, []
    while at < len(data) and data[at] != 0:
        labels.append(data[at + 1:at + 1 + data[at]].decode("ascii", "replace"))
        at += 1 + data[at]
    question = data[12:at + 5]
    if qdcount != 1 or len(data) < at + 5:
        continue
    qtype = struct.unpack("!H", data[at + 1:at + 3])[0]
    print("query", ".".join(labels), "from", peer[0], flush=True)
    answers = b""
    if qtype == 1:
        answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + ANSWER
    header = struct.pack("!HHHHHH", ident, 0x8180 | (flags & 0x0100), 1, 1 if answers else 0, 0, 0)
    sock.sendto(header + question + answers, peer)
