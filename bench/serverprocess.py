# SPDX-License-Identifier: MIT
"""What the service's benchmarks share: the service started over a data folder, and what /proc
tells of its memory and CPU time."""
import os
import subprocess

TICKS = os.sysconf("SC_CLK_TCK")


def start_service(binary, folder, *extra):
    """The service over `folder`, once it listens, and the port it listens on."""
    process = subprocess.Popen([binary, "--port", "0", "--data-dir", folder, *extra],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    port = int(process.stdout.readline().decode().rsplit(":", 1)[1])
    return process, port


def memory_kib(pid, field):
    """A memory figure of /proc/PID/status in KiB: VmRSS now, VmHWM the peak since reset_peak."""
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no " + field)


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as clear:
        clear.write("5")


def cpu_seconds(pid):
    """The user and system CPU time the process has taken."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS
