#!/usr/bin/env python3
"""The bench, `orv_upgrade_cli upgrade --each`, against devices plugged in one
after another (the stand-in's drive folders, each made whole in one rename),
in a copy of a build's demo folder (<build>/bin after demo_layout):

- delay: DEVICES devices, each plugged in a random while after the one
  before was unplugged; the time from its drive's appearing to its upgrade's
  start (the first {"progress": 0} line on standard error), median and
  spread. The target: at most 300 ms beyond the polling interval.
- overhead: COUNT devices of the demo's kind (about 3 s an upgrade) upgraded
  by the bench, each plugged in once the line of the one before is out and
  it is unplugged, after a random pause of up to 100 ms (a person is not
  in step with the bench's questions), against COUNT single `upgrade` calls
  run by a loop that makes the same pauses, plugs in each device, runs the
  program and unplugs it; the ratio of the wall times and the difference per
  device, REPEATS times in turn, and the median ratio. The target: a ratio
  of at most 1.02.

  tests/bench/bench_each.py BUILD_DIR [DEVICES [COUNT [REPEATS]]]
"""

import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

LIB = "orv_firmware_upgrade_x64.dll"
DRIVES = "DEFGHIJK"


def device_ini(delay_ms):
    return "chip=ORV2101\nfirmware=FW-1.0.0\nwrite_delay_ms=%d\n" % delay_ms


class work:
    def __init__(self, build):
        self.bin = os.path.join(os.path.abspath(build), "bin")
        self.cli = os.path.join(self.bin, "orv_upgrade_cli")
        if not os.access(self.cli, os.X_OK):
            sys.exit("bench_each: build orv_upgrade_cli and demo_layout in %s" % build)
        self.dir = tempfile.mkdtemp(prefix="bench-each-")
        for f in (LIB, "sample.ufw"):
            shutil.copy(os.path.join(self.bin, f), self.dir)
        os.mkdir(os.path.join(self.dir, "drives"))
        os.mkdir(os.path.join(self.dir, "lock"), 0o700)
        self.env = dict(os.environ, ORV_LOCK_DIR=os.path.join(self.dir, "lock"))

    def plug(self, letter, delay_ms):
        """Makes drives/<letter> whole in one rename; returns the time it appeared."""
        staged = os.path.join(self.dir, ".plug")
        os.mkdir(staged)
        with open(os.path.join(staged, "device.ini"), "w") as f:
            f.write(device_ini(delay_ms))
        with open(os.path.join(staged, "firmware.bin"), "wb") as f:
            f.write(b"old firmware")
        os.rename(staged, os.path.join(self.dir, "drives", letter))
        return time.monotonic()

    def unplug(self, letter):
        gone = os.path.join(self.dir, ".gone")
        os.rename(os.path.join(self.dir, "drives", letter), gone)
        shutil.rmtree(gone)

    def bench(self, count):
        return subprocess.Popen(
            [self.cli, "upgrade", "sample.ufw", "--each", "--count", str(count), "--json", "--progress=json", "--quiet"],
            cwd=self.dir, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)

    def single(self):
        return subprocess.run([self.cli, "upgrade", "sample.ufw"], cwd=self.dir, env=self.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def progress_starts(proc, starts):
    """Notes the time of each upgrade's first progress line on standard error."""
    for line in proc.stderr:
        if line.startswith('{"progress": 0}'):
            starts.append(time.monotonic())


def run_bench(w, count, delay_ms, pause):
    """Plugs in `count` devices one after another on alternating drives; each
    after the line of the one before is out and it is unplugged, and `pause()`
    seconds more. Returns the times each drive appeared, each upgrade started,
    and the whole wall time."""
    proc = w.bench(count)
    starts = []
    reader = threading.Thread(target=progress_starts, args=(proc, starts))
    reader.start()
    appeared = []
    t0 = time.monotonic()
    letter = None
    for k in range(count):
        if letter:
            w.unplug(letter)
        time.sleep(pause())
        letter = DRIVES[k % 2 + 3]  # G and H in turn
        appeared.append(w.plug(letter, delay_ms))
        line = proc.stdout.readline()
        if '"each":"device"' not in line or '"result":"ok"' not in line:
            proc.kill()
            sys.exit("bench_each: device %d: %s" % (k + 1, line.strip() or "no line"))
    summary = proc.stdout.readline()
    proc.wait()
    total = time.monotonic() - t0
    reader.join()
    w.unplug(letter)
    if proc.returncode != 0:
        sys.exit("bench_each: the bench ended with %d: %s" % (proc.returncode, summary.strip()))
    return appeared, starts, total


def run_loop(w, count, delay_ms, pause):
    """The same devices, a single `upgrade` call each, as a shell loop runs them."""
    t0 = time.monotonic()
    for k in range(count):
        time.sleep(pause())
        letter = DRIVES[k % 2 + 3]
        w.plug(letter, delay_ms)
        rc = w.single()
        w.unplug(letter)
        if rc != 0:
            sys.exit("bench_each: single upgrade %d ended with %d" % (k + 1, rc))
    return time.monotonic() - t0


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    devices = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    repeats = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    w = work(build)
    try:
        appeared, starts, _ = run_bench(w, devices, 0, lambda: random.uniform(0.05, 0.35))
        delays = [(s - a) * 1000 for a, s in zip(appeared, starts)]
        print("delay, drive appears -> upgrade starts, %d devices: median %.0f ms, min %.0f ms, max %.0f ms"
              % (len(delays), statistics.median(delays), min(delays), max(delays)))

        ratios = []
        for r in range(repeats):
            pauses = [random.uniform(0, 0.1) for _ in range(count)]
            _, _, bench_s = run_bench(w, count, 30, iter(pauses).__next__)
            loop_s = run_loop(w, count, 30, iter(pauses).__next__)
            ratios.append(bench_s / loop_s)
            print("overhead, %d devices of about 3 s: bench %.2f s, loop of single upgrades %.2f s, ratio %.4f, "
                  "%+.0f ms per device" % (count, bench_s, loop_s, bench_s / loop_s, (bench_s - loop_s) * 1000 / count))
        print("overhead: median ratio %.4f over %d runs" % (statistics.median(ratios), repeats))
    finally:
        w.close()


if __name__ == "__main__":
    main()
