"""Ports for the desktop benchmarks: the environment's when it names them, else ones the kernel
picks, so that a benchmark never meets a launcher already running on this machine.

  ORVEL_BENCH_HOOK_PORT=<port>        the editor hook endpoint's port
  ORVEL_BENCH_PORT_RANGE=<min>-<max>  the port registry's range
"""
import os
import socket


def free_port():
    """A loopback port nobody holds now: the kernel picks it for a socket that closes at once."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def hook_port():
    return int(os.environ.get("ORVEL_BENCH_HOOK_PORT") or free_port())


def registry(enabled=True, size=100):
    """The config's "portRegistry": the environment's range, or `size` ports from a free one."""
    text = os.environ.get("ORVEL_BENCH_PORT_RANGE")
    if text:
        low, high = (int(part) for part in text.split("-", 1))
    else:
        low = min(free_port(), 65536 - size)
        high = low + size - 1
    return {"min": low, "max": high, "reserved": [], "enabled": enabled}
