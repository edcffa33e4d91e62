"""Holds COUNT connections to a node on loopback, each with half a request head sent, until the
file RELEASE exists; then finishes every request, reads every answer and closes. Touches READY
once all connections are open and their first bytes sent.

    python3 hold.py PORT COUNT READY RELEASE
"""
import os
import socket
import sys
import time

port, count, ready, release = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
connections = []
for _ in range(count):
    connection = socket.create_connection(("127.0.0.1", port), timeout=10)
    connection.sendall(b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    connections.append(connection)
open(ready, "w").close()

deadline = time.monotonic() + 25  # the node ends a head that takes 30 s
while not os.path.exists(release) and time.monotonic() < deadline:
    time.sleep(0.05)

answered = 0
for connection in connections:
    connection.sendall(b"\r\n")
for connection in connections:
    answer = b""
    while chunk := connection.recv(65536):
        answer += chunk
    answered += answer.startswith(b"HTTP/1.1 200 ")
    connection.close()
print(f"{answered} of {count} held connections answered 200")
