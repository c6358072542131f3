"""The program's log as the end-to-end tests read it: each record is one
Base64 line of JSON scrambled with the 32-byte key the test's operator
configuration gave the program.

As a program: program_log.py LOG-DIR KEY-HEX prints the messages, one a line.
"""
import base64
import glob
import json
import sys


def log_records(logs, key):
    """The scrambled log records in the folder so far, each as its JSON object."""
    key = bytes.fromhex(key)
    out = []
    for path in sorted(glob.glob(logs + "/*.log")):
        for line in open(path, encoding="ascii").read().splitlines():
            raw = base64.b64decode(line)
            out.append(json.loads(bytes(b ^ key[i % 32] for i, b in enumerate(raw))))
    return out


def log_messages(logs, key):
    """The messages of the scrambled log records in the folder so far."""
    return [record["fields"]["message"] for record in log_records(logs, key)]


if __name__ == "__main__":
    for message in log_messages(sys.argv[1], sys.argv[2]):
        print(message)
