#!/usr/bin/env python3
"""A loopback port free now, for a peer the test starts itself.

Taken below the system's ephemeral range: a port the kernel handed out for
port 0 is one it hands out again to the next outgoing connection, and on a
busy machine such a connection can take it before the peer binds it.
Run as a script, prints one port.
"""
import random
import socket


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    low = _ephemeral_low()
    first = max(1024, low - 12000)
    for _ in range(200):
        port = random.randrange(first, low) if first < low else 0
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            return s.getsockname()[1]
        except OSError:
            continue
        finally:
            s.close()
    raise SystemExit("no free loopback port below the ephemeral range")


if __name__ == "__main__":
    print(free_port())
