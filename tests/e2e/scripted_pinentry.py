#!/usr/bin/python3
"""A pinentry that answers as its script says, for the answers no real one
can be made to give on demand. It speaks the Assuan protocol on standard
input and output.

PINENTRY_SCRIPT is JSON: for a command word, the lines to answer it with, or
"hang" (never answer), or "exit" (end without answering); a command not
named is answered OK. Under "eof", "linger" makes it stay after its input
closes. PINENTRY_LOG, when set, receives its process id and then every
line it was sent."""

import json
import os
import sys
import time


def main():
    script = json.loads(os.environ.get("PINENTRY_SCRIPT", "{}"))
    log_path = os.environ.get("PINENTRY_LOG")
    log = open(log_path, "a", buffering=1) if log_path else None
    if log:
        log.write(f"pid {os.getpid()}\n")
    out = sys.stdout
    out.write("OK Pleased to meet you\n")
    out.flush()
    for line in sys.stdin:
        line = line.rstrip("\n")
        if log:
            log.write(line + "\n")
        answer = script.get(line.split(" ", 1)[0], ["OK"])
        if answer == "hang":
            time.sleep(3600)
        if answer == "exit":
            return
        out.write("".join(reply + "\n" for reply in answer))
        out.flush()
        if line == "BYE":
            return
    if script.get("eof") == "linger":
        time.sleep(3600)


main()
