#!/usr/bin/env python3
# A live Steam query server for the offline end-to-end test, run in a
# network namespace of its own where no Wine is: answers every A2S_INFO at
# once. The test stops it (SIGSTOP) to make the server stop answering.
import socket
import struct
import sys

port = int(sys.argv[1]) if len(sys.argv) > 1 else 27016
reply = (b"\xff\xff\xff\xffI\x11"
         + b"Velkora live\x00TheIsland\x00velkoratest\x00Velkora Test Game\x00"
         + struct.pack("<HBBBBBBB", 0x7E57, 5, 70, 0, ord("d"), ord("w"), 0, 0)
         + b"1.0.0.0\x00")
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("0.0.0.0", port))
print(f"listening on {port}", flush=True)
while True:
    data, sender = sock.recvfrom(2048)
    if data.startswith(b"\xff\xff\xff\xffT"):
        sock.sendto(reply, sender)
