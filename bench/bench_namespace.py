# A network namespace of a benchmark's own, removed with whatever still runs inside it.
import os
import signal
import subprocess

class Namespace:
    def __init__(self, label):
        self.name = f"castellavor-{label}-{os.getpid()}"
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        self.run(["ip", "link", "set", "lo", "up"])

    def wrap(self, argv, cpus=None):
        prefix = ["ip", "netns", "exec", self.name]
        if cpus:
            prefix += ["taskset", "-c", cpus]
        return prefix + argv

    def run(self, argv, cpus=None, **kw):
        return subprocess.run(self.wrap(argv, cpus), check=True, **kw)

    def output(self, argv, cpus=None):
        return self.run(argv, cpus, capture_output=True, text=True).stdout

    def spawn(self, argv, cpus=None, **kw):
        return subprocess.Popen(self.wrap(argv, cpus), **kw)

    def remove(self):
        # Whatever still runs inside (helpers, iperf3 daemons) ends with the namespace.
        pids = subprocess.run(["ip", "netns", "pids", self.name], capture_output=True, text=True).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass
        subprocess.run(["ip", "netns", "del", self.name])


