"""One exchange with the desktop program's test control socket: a JSON
request on a line, the reply's bytes up to its line break (empty when the
program closed the socket without an answer)."""
import json
import socket


def exchange(path, request, timeout):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.settimeout(timeout)
        sock.connect(path)
        sock.sendall((json.dumps(request) + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
        return data
    finally:
        sock.close()
