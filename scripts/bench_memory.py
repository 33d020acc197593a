#!/usr/bin/env python3
"""Memory of the programs at rest and after a relay load, on the demo's boards.

The two boards of the demo scene (scripts/demo_scene.py) are started as the
demo starts them; once their links are up, VmRSS, VmHWM and RssAnon of
every kesto, quorb and tolv are read from /proc (at rest), then the ECU's
call block stand-in relays messages of 64, 1024 and 16384 carried bytes to
the NPU's, which answers each, and the memory is read again (after the
relay load). The scene's other steps are left out. Every process started is
stopped. One line per value on standard output:

  mem PROGRAM-BOARD-WHEN FIELD KB

  bench_memory.py --bin BUILD [--relays N]
"""
import argparse
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_scene as demo  # noqa: E402

OUT = sys.stdout  # the values; the scene's own lines go to standard error
FIELDS = ("VmRSS", "VmHWM", "RssAnon")
PROGRAMS = {"kesto", "quorb", "tolv"}
# The programs of the scene's two boards, by the labels the scene starts them with.
SCENE_PROGRAMS = {"NPU kesto", "ECU kesto", "NPU quorb", "ECU quorb", "ECU tolv"}


def memory(pid):
    values = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in FIELDS:
                    values[key] = int(rest.split()[0])
    except OSError:
        pass
    return values


class MemoryScene(demo.Scene):
    relays = 100

    def snapshot(self, when):
        """The memory of every running program of the scene; a step that
        fails unless each of the scene's programs was read."""
        read = []
        # The processes the scene keeps, in start order (a program started
        # again after an end is a new entry; the ended one is passed over).
        for pr in self.procs.procs:
            board, _, prog = pr.label.partition(" ")
            if prog in PROGRAMS and pr.popen.poll() is None:
                values = memory(pr.popen.pid)
                for field, kb in sorted(values.items()):
                    print(f"mem {prog}-{board.lower()}-{when} {field} {kb}", file=OUT, flush=True)
                if len(values) == len(FIELDS):
                    read.append(pr.label)
        missing = sorted(SCENE_PROGRAMS - set(read))
        self.step(f"memory {when}", not missing, f"read {', '.join(read)}" if not missing else
                  f"not read: {', '.join(missing)}")

    def relays_recorded(self, b):
        """Relay records the block's stand-in has written whole (the line it
        is writing may be cut short)."""
        n = 0
        for line in b.read("ACALLB.rec").splitlines(keepends=True):
            w = line.split()
            if not line.endswith("\n") or len(w) != 4:
                continue
            try:
                n += int(w[0], 16) == demo.IPCS_RQ_MSG_RELAY
            except ValueError:
                pass
        return n

    def relay_step(self):
        self.snapshot("at-rest")
        ecu = self.ecu
        src, dst = ecu.ent("ACALLB"), demo.ent(demo.NPU_SYS, demo.BLOCK_IDS["CALLB"])
        before = self.relays_recorded(ecu)
        sent = 0
        # A blocking writer: the stand-in reads its commands as they come.
        fd = os.open(ecu.file("ACALLB.fifo"), os.O_WRONLY)
        try:
            for size in (64, 1024, 16384):
                line = (f"sendhex AKESTO 0 0x{demo.IPCS_RQ_MSG_RELAY:08x} " +
                        demo.relay_hex(src, dst, demo.RELAY_MSG, demo.ECU_NUM, b"r" * size) + "\n").encode()
                for _ in range(self.relays):
                    os.write(fd, line)
                    sent += 1
        finally:
            os.close(fd)
        answered = self.wait(lambda: self.relays_recorded(ecu) - before >= sent, 60)
        got = self.relays_recorded(ecu) - before
        print(f"relays answered {got} of {sent}", file=sys.stderr, flush=True)
        self.snapshot("after-relay-load")
        self.step("relay load", bool(answered), f"{got} of {sent} relays answered")

    # The rest of the scene is not part of this measure.
    def pass_on_step(self):
        pass

    def backup_step(self):
        pass

    def tolv_step(self):
        pass

    def restart_step(self):
        pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", required=True, help="the build folder that holds the programs")
    ap.add_argument("--relays", type=int, default=100, help="relays of each size")
    a = ap.parse_args()
    MemoryScene.relays = a.relays
    scene = MemoryScene(argparse.Namespace(bin=a.bin, once=True, keep=False, dir=None, bound=90.0))
    sys.stdout = sys.stderr
    try:
        return scene.run()
    finally:
        scene.stop_all()
        shutil.rmtree(scene.base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
