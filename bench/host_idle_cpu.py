#!/usr/bin/env python3
"""CPU time tarn-host takes while it waits.

Starts the built host on a private socket and, for each phase, reads the
host process's user and system CPU time (all its threads, the kernel
library's tracer thread included) before and after a quiet period:

  idle            no front end
  session         a front end connected, a session open with the coverage
                  plug-in and a program loaded, stopped at its start
  program-running the program (a loop that sleeps 2 ms per round) running

Usage: bench/host_idle_cpu.py BUILD_DIR [SECONDS]   (default 5 s per phase)

The front end is written out here by hand (varint-framed debug protocol
envelopes with the few fields it needs), so the script needs nothing beyond
Python.
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field(number, wire_type, payload):
    key = varint(number << 3 | wire_type)
    if wire_type == 0:
        return key + varint(payload)
    return key + varint(len(payload)) + payload


def envelope(message_type, request_id, payload_number=None, payload=b""):
    body = field(1, 0, message_type) + field(2, 0, request_id)
    if payload_number is not None:
        body += field(payload_number, 2, payload)
    return varint(len(body)) + body


OPEN_SESSION, LOAD_MODULE, EXECUTE_REQUEST = 2, 6, 13
GO = 1


def read_frame(sock):
    size, shift = 0, 0
    while True:
        byte = sock.recv(1)
        if not byte:
            raise RuntimeError("host closed the connection")
        size |= (byte[0] & 0x7F) << shift
        shift += 7
        if not byte[0] & 0x80:
            break
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise RuntimeError("host closed the connection")
        data += chunk
    return data


def top_level_varints(data):
    """The envelope's varint fields by number (payloads skipped)."""
    values, pos = {}, 0

    def read_varint():
        nonlocal pos
        value, shift = 0, 0
        while True:
            byte = data[pos]
            pos += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                return value

    while pos < len(data):
        key = read_varint()
        number, wire_type = key >> 3, key & 7
        if wire_type == 0:
            values[number] = read_varint()
        elif wire_type == 2:
            length = read_varint()  # read first: it moves pos
            pos += length
        elif wire_type == 1:
            pos += 8
        elif wire_type == 5:
            pos += 4
        else:
            raise RuntimeError("unexpected wire type %d" % wire_type)
    return values


def request(sock, frame, request_id):
    """Sends a request and reads frames until its reply (reply_to = id)."""
    sock.sendall(frame)
    while True:
        values = top_level_varints(read_frame(sock))
        if values.get(1) == 1 and values.get(3) == request_id:  # REPLY to it
            if values.get(5):
                raise RuntimeError("request %d failed" % request_id)
            return


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime, stime


def measure(pid, seconds):
    before_cpu, before = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    used, wall = cpu_seconds(pid) - before_cpu, time.monotonic() - before
    return used, wall


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
    host_path = os.path.join(build, "bin", "tarn-host")
    program = os.path.join(build, "fixtures", "runtime", "control_O2")
    with tempfile.TemporaryDirectory(prefix="tarn_idle_") as work:
        sock_path = os.path.join(work, "frontend.sock")
        log = open(os.path.join(work, "host.log"), "w")
        host = subprocess.Popen([host_path, "--socket", sock_path], stdout=log, stderr=log)
        try:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            deadline = time.monotonic() + 30
            while True:
                try:
                    sock.connect(sock_path)
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)
            sock.close()
            results = [("idle", measure(host.pid, seconds))]

            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.connect(sock_path)
            request(sock, envelope(OPEN_SESSION, 1, 100, field(7, 2, b"ServiceCodeCoveragePlugin")), 1)
            data = b"arg=marker\0arg=stop\0cwd=" + work.encode() + b"\0"
            request(sock, envelope(LOAD_MODULE, 2, 104, field(1, 2, program.encode()) + field(2, 2, data)), 2)
            results.append(("session", measure(host.pid, seconds)))
            request(sock, envelope(EXECUTE_REQUEST, 3, 106, field(1, 0, GO)), 3)
            results.append(("program-running", measure(host.pid, seconds)))
            open(os.path.join(work, "stop"), "w").close()
            for name, (used, wall) in results:
                print("%-16s %7.3f s CPU in %5.2f s (%.2f %%)" % (name, used, wall, 100 * used / wall))
            sock.close()
        finally:
            host.send_signal(signal.SIGTERM)
            host.wait(timeout=30)
    return 0


if __name__ == "__main__":
    sys.exit(main())
