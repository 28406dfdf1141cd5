#!/usr/bin/env python3
"""Generates the zuta benchmark workloads, checks every tool's result, then times them.

Called by bench/run, which installs what is needed, builds zuta and owns the work folder.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# Every workload's bytes derive from this rng start value, so every run times the same work.
RNG_START = 20240501

KiB = 1 << 10
MiB = 1 << 20
GiB = 1 << 30


class Workload:
    """One target and one patch, given as the list of writes (offset, bytes) in order.

    A big workload gives no list of writes (xxd -r then takes no part): its patch is a
    function yielding the script in pieces, and expected(master) yields the patched target.
    """

    def __init__(self, name, what, size, sparse, writes, patch, timed_xxd, repeat=1,
                 most_runs=None, expected=None, check_run=False, reference=False, check_only=False):
        self.name = name
        self.what = what
        self.size = size
        self.sparse = sparse  # the target is made with truncate instead of random bytes
        self.writes = writes
        self.patch = patch
        self.timed_xxd = timed_xxd  # xxd -r is timed too, not only used for the check
        self.repeat = repeat  # timed runs: this many times --runs ...
        self.most_runs = most_runs  # ... and at most this many
        self.expected = expected
        self.check_run = check_run  # zuta-check runs once on it, its time and peak RSS noted
        self.reference = reference  # a write and fdatasync of the undo file's size is timed
        self.check_only = check_only  # only zuta-check runs on it, once


def patch_text(title, commands):
    return (title + "\n" + "".join(commands) + "@nd\n").encode("latin-1")


def hexdump(writes):
    """The writes as an `xxd -r` dump: 16 bytes a line at most, as xxd reads them back."""
    lines = []
    for offset, data in writes:
        for i in range(0, len(data), 16):
            chunk = data[i:i + 16].hex()
            groups = " ".join(chunk[j:j + 4] for j in range(0, len(chunk), 4))
            lines.append("%08x: %s\n" % (offset + i, groups))
    return "".join(lines).encode("ascii")


def scattered(rng, size, count):
    """count hex lists of 8 bytes at random offsets that do not overlap, in random order."""
    used = set()
    writes = []
    while len(writes) < count:
        offset = rng.randrange(0, size - 8)
        span = range(offset, offset + 8)
        if any(p in used for p in span):
            continue  # disjoint writes: each byte's undo entry is then its original value
        used.update(span)
        writes.append((offset, rng.randbytes(8)))
    commands = ["@st%d\n@hx[%s]\n" % (off, data.hex()) for off, data in writes]
    return writes, commands


def w1_sparse(rng):
    size = 64 * MiB
    writes, commands = scattered(rng, size, 100_000)
    return Workload("W1", "sparse: 100,000 hex lists of 8 bytes, random offsets, 64 MiB target",
                    size, False, writes, patch_text("W1 sparse", commands), True, reference=True)


def w2_dense(rng):
    size = 16 * MiB
    length = 8 * MiB
    start = rng.randrange(0, size - length)
    data = rng.randbytes(length)
    commands = ["@st%d\n" % start]
    commands += ["@hx[%s]\n" % data[i:i + 2000].hex() for i in range(0, length, 2000)]
    return Workload("W2", "dense: 8 MiB contiguous as hex lists of 2,000 bytes, 16 MiB target",
                    size, False, [(start, data)], patch_text("W2 dense", commands), True,
                    reference=True)


def w3_text(rng):
    size = 16 * MiB
    letters = bytes(c for c in range(0x20, 0x7f) if c not in b"@]")
    writes = []
    commands = []
    offset = rng.randrange(0, 4096)
    written = 0
    while written < 4 * MiB:
        text = bytes(rng.choices(letters, k=1000))
        value = rng.randrange(0, 256)
        writes.append((offset, text + bytes([value])))
        commands.append("@st%d\n@pa[%s]\n@%02d\n" % (offset, text.decode("ascii"), value))
        written += 1001
        offset += 1001 + rng.randrange(0, 2048)
    return Workload("W3", "text: 4 MiB as text lists of 1,000 bytes and byte commands, ascending",
                    size, False, writes, patch_text("W3 text", commands), False)


def w4_huge(rng):
    """The same 1,000 byte commands, at the same distances from the end, on both targets."""
    distances = rng.sample(range(1, MiB + 1), 1000)
    values = [rng.randrange(0, 256) for _ in distances]
    result = []
    for size, label in ((2 * GiB, "2GiB"), (64 * MiB, "64MiB")):
        writes = [(size - d, bytes([v])) for d, v in zip(distances, values)]
        commands = ["@st%d\n@%02d\n" % (off, data[0]) for off, data in writes]
        result.append(Workload("W4 " + label,
                               "huge: 1,000 byte commands in the last MiB of a sparse target",
                               size, True, writes, patch_text("W4 huge", commands), True, repeat=3))
    return result


def w5_pair(rng):
    """Two 256 MiB files that differ in 1,000 short runs spread over the whole file."""
    size = 256 * MiB
    original = b"".join(rng.randbytes(MiB) for _ in range(size // MiB))
    changed = bytearray(original)
    for offset in rng.sample(range(0, size - 16), 1000):
        length = rng.randrange(1, 17)
        changed[offset:offset + length] = bytes(b ^ 0xFF for b in changed[offset:offset + length])
    return original, bytes(changed)


def w6_one_byte(rng):
    """16 million byte commands at random offsets (repeats included) over a 64 MiB target."""
    size = 64 * MiB
    count = 16_000_000
    offsets = memoryview(rng.randbytes(4 * count)).cast("I")  # taken modulo size: a power of 2
    values = rng.randbytes(count)
    mask = size - 1

    def patch():
        yield b"W6 one-byte\n"
        step = 1 << 20
        for i in range(0, count, step):
            yield "".join(["@st%d\n@%02d\n" % (o & mask, v)
                           for o, v in zip(offsets[i:i + step], values[i:i + step])]).encode()
        yield b"@nd\n"

    def expected(master):
        with open(master, "rb") as f:
            data = bytearray(f.read())
        for o, v in zip(offsets, values):
            data[o & mask] = v
        yield bytes(data)

    return Workload("W6", "one-byte: 16 million @stN/@NN pairs, random offsets, 64 MiB target",
                    size, False, None, patch, False, expected=expected, check_run=True)


def w7_dense(rng):
    """The whole target rewritten by hex lists of 2,000 bytes after one @st0, at three sizes."""
    result = []
    for size, label, most_runs in ((16 * MiB, "16MiB", None), (256 * MiB, "256MiB", 3),
                                   (GiB, "1GiB", 2)):
        rng_start = rng.randrange(1 << 32)

        def data(size=size, rng_start=rng_start):
            data_rng = random.Random(rng_start)
            step = 2000 * 512
            for start in range(0, size, step):
                yield data_rng.randbytes(min(step, size - start))

        def patch(data=data):
            yield b"W7 dense\n@st0\n"
            for chunk in data():
                text = chunk.hex().encode()
                yield b"".join([b"@hx[%s]\n" % text[i:i + 4000] for i in range(0, len(text), 4000)])
            yield b"@nd\n"

        result.append(Workload("W7 " + label,
                               "dense: the whole target as hex lists of 2,000 bytes after @st0",
                               size, False, None, patch, False, most_runs=most_runs,
                               expected=lambda master, data=data: data(),
                               check_run=size == GiB, reference=True))
    return result


def w8_small(rng):
    size = 64 * MiB
    writes, commands = scattered(rng, size, 1000)
    return Workload("W8", "small: 1,000 hex lists of 8 bytes, random offsets, 64 MiB target",
                    size, False, writes, patch_text("W8 small", commands), True, repeat=3,
                    reference=True)


def w10_scattered_check(rng):
    """2,000,000 one-byte commands at random offsets of a 3 GiB sparse target, for zuta-check.

    Only zuta-check runs on it: its temporary files' peak is what the workload measures.
    A start command names offsets below 2 GiB, so the writes fall there.
    """
    size = 3 * GiB
    count = 2_000_000
    offsets = [rng.randrange((1 << 31) - 1) for _ in range(count)]
    values = rng.randbytes(count)

    def patch():
        yield b"W10 scattered one-byte writes for zuta-check\n"
        step = 1 << 18
        for i in range(0, count, step):
            yield "".join(["@st%d\n@%02d\n" % (o, v)
                           for o, v in zip(offsets[i:i + step], values[i:i + step])]).encode()
        yield b"@nd\n"

    return Workload("W10", "check only: 2,000,000 @stN/@NN pairs, random offsets, 3 GiB sparse target",
                    size, True, None, patch, False, check_run=True, check_only=True)


def w11_ips(rng):
    """20,000 records in random order over a 16 MiB target, as an IPS patch and as a script.

    Each record lies in its own slot of the target, so none overlaps another; a fifth of
    them are run records. Gives the target size, the writes, the IPS patch and the script.
    """
    size = 16 * MiB
    count = 20_000
    slot = size // count
    writes = []
    for i in range(count):
        length = rng.randrange(1, 401)
        offset = i * slot + rng.randrange(0, slot - length)
        data = bytes([rng.randrange(256)]) * length if rng.randrange(5) == 0 else rng.randbytes(length)
        writes.append((offset, data))
    rng.shuffle(writes)
    records = []
    for offset, data in writes:
        head = offset.to_bytes(3, "big")
        if len(data) > 1 and data == data[:1] * len(data):
            records.append(head + b"\0\0" + len(data).to_bytes(2, "big") + data[:1])
        else:
            records.append(head + len(data).to_bytes(2, "big") + data)
    ips = b"PATCH" + b"".join(records) + b"EOF"
    script = patch_text("W11 the IPS patch's writes",
                        ["@st%d\n@hx[%s]\n" % (off, data.hex()) for off, data in writes])
    return size, writes, ips, script


# A plain IPS patcher as the usual tools are: reads the target and the patch, applies the
# records in memory and writes the result to a new file.
COPY_AND_APPLY = """
import sys
source, patch, result = sys.argv[1:]
data = bytearray(open(source, "rb").read())
p = open(patch, "rb").read()
i = 5
while p[i:i + 3] != b"EOF":
    offset = int.from_bytes(p[i:i + 3], "big")
    size = int.from_bytes(p[i + 3:i + 5], "big")
    i += 5
    if size:
        chunk = p[i:i + size]
        i += size
    else:
        chunk = p[i + 2:i + 3] * int.from_bytes(p[i:i + 2], "big")
        i += 3
    if offset + len(chunk) > len(data):
        data.extend(bytes(offset + len(chunk) - len(data)))
    data[offset:offset + len(chunk)] = chunk
open(result, "wb").write(data)
"""


class Bench:
    def __init__(self, build, work, runs):
        self.zuta = os.path.join(build, "zuta")
        self.diff = os.path.join(build, "zuta-diff")
        self.checker = os.path.join(build, "zuta-check")
        self.work = work
        self.runs = runs
        self.rows = []  # (workload, tool, times, peak_kib, baseline_median)
        self.temps = []  # (workload, patch bytes, peak bytes of zuta-check's temporary files)
        self.failed = False

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def fail(self, what):
        print("CHECK FAILED: " + what, flush=True)
        self.failed = True

    # --- files -------------------------------------------------------------------------

    def setup(self, w):
        os.makedirs(self.path("undo"), exist_ok=True)
        os.makedirs(self.path("noundo"), exist_ok=True)
        key = w.name.replace(" ", "_")
        w.master = self.path(key + ".orig")
        if w.sparse:
            with open(w.master, "wb") as f:
                f.truncate(w.size)
        else:
            with open(w.master, "wb") as f:
                master_rng = random.Random(RNG_START + w.size)
                for _ in range(w.size // MiB):
                    f.write(master_rng.randbytes(MiB))
        w.target = self.path(key + ".target")
        w.undo_patch = self.path("undo", key + ".PAT")   # zuta writes undo/KEY.old
        w.undo_file = self.path("undo", key + ".old")
        w.plain_patch = self.path("noundo", key + ".old")  # same bytes, no undo file
        w.dump = self.path(key + ".dump")
        w.written = self.path(key + ".written")  # the write and fdatasync reference's file
        with open(w.undo_patch, "wb") as f:
            if callable(w.patch):
                for piece in w.patch():
                    f.write(piece)
            else:
                f.write(w.patch)
        os.link(w.undo_patch, w.plain_patch)
        if w.writes is not None:
            with open(w.dump, "wb") as f:
                f.write(hexdump(w.writes))

    def fresh_target(self, w, path=None):
        path = path or w.target
        if w.sparse:
            if os.path.exists(path):
                os.remove(path)
            with open(path, "wb") as f:
                f.truncate(w.size)
        else:
            shutil.copyfile(w.master, path)
        for name in (w.undo_file, w.written):
            if os.path.exists(name):
                os.remove(name)

    def tools(self, w):
        tools = [("zuta undo", [self.zuta, w.target, w.undo_patch], 0),
                 ("zuta no undo", [self.zuta, w.target, w.plain_patch], 0)]
        if w.timed_xxd:
            tools.insert(0, ("xxd -r", ["xxd", "-r", w.dump, w.target], 0))
        if w.reference:
            # One sequential write of a new file of the undo file's size, then fdatasync.
            tools.append(("write+fdatasync",
                          ["dd", "if=/dev/zero", "of=" + w.written, "bs=1M", "iflag=count_bytes",
                           "count=%d" % w.undo_size, "conv=fdatasync", "status=none"], 0))
        return tools

    # --- checks ------------------------------------------------------------------------

    def run_checked(self, argv, want_status, stdout=subprocess.DEVNULL):
        result = subprocess.run(argv, stdout=stdout, stderr=subprocess.PIPE)
        if result.returncode != want_status:
            self.fail("%s exited %d, wanted %d %s" % (" ".join(argv), result.returncode, want_status,
                                                      result.stderr.decode(errors="replace")))
            return False
        return True

    def same(self, a, b, what):
        if subprocess.run(["cmp", "-s", a, b]).returncode != 0:
            self.fail(what)
            return False
        return True

    def same_as_expected(self, path, w, what):
        """Without xxd -r: the file holds the bytes w.expected yields, and no more."""
        with open(path, "rb") as f:
            for piece in w.expected(w.master):
                if f.read(len(piece)) != piece:
                    self.fail(what)
                    return
            if f.read(1):
                self.fail(what)

    def check(self, w):
        by_xxd = self.path("check.xxd")
        if w.writes is not None:
            self.fresh_target(w, by_xxd)
            self.run_checked(["xxd", "-r", w.dump, by_xxd], 0)
        def right(who):
            if w.writes is not None:
                self.same(w.target, by_xxd, "%s: %s and xxd -r differ" % (w.name, who))
            else:  # no xxd -r: the bytes the patch was made to leave
                self.same_as_expected(w.target, w, "%s: %s leaves other bytes" % (w.name, who))
        self.fresh_target(w)
        if self.run_checked([self.zuta, w.target, w.undo_patch], 0):
            right("zuta with undo")
            w.undo_size = os.path.getsize(w.undo_file)
            if self.run_checked([self.zuta, w.target, w.undo_file], 0):
                self.same(w.target, w.master, "%s: the undo file does not restore the target" % w.name)
        self.fresh_target(w)
        if self.run_checked([self.zuta, w.target, w.plain_patch], 0):
            right("zuta without undo")
        if os.path.exists(by_xxd):
            os.remove(by_xxd)

    # --- timing ------------------------------------------------------------------------

    @staticmethod
    def timed(argv, stdout):
        """Exit status, wall seconds and peak resident KiB of one run of argv.

        /usr/bin/time starts the tool: a child keeps the peak RSS of the process it was
        forked from, so it must be forked from a small one, not from this script.
        """
        with tempfile.NamedTemporaryFile("r") as report:
            start = time.perf_counter()
            status = subprocess.run(["/usr/bin/time", "-q", "-f", "%M", "-o", report.name] + argv,
                                    stdout=stdout, stderr=subprocess.DEVNULL).returncode
            elapsed = time.perf_counter() - start
            return status, elapsed, int(report.read().split()[-1])

    def timed_check(self, argv):
        """timed() for zuta-check, and the peak of the room its temporary files took.

        zuta-check gets a temporary folder of its own; every 20 ms the bench adds up the
        blocks of the files without a name the process holds open there (their links in
        /proc/PID/fd end in "(deleted)").
        """
        tmp = self.path("check-tmp")
        os.makedirs(tmp, exist_ok=True)
        env = dict(os.environ, TMPDIR=tmp)
        with tempfile.NamedTemporaryFile("r") as report:
            start = time.perf_counter()
            proc = subprocess.Popen(["/usr/bin/time", "-q", "-f", "%M", "-o", report.name] + argv,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
            peak = 0
            while proc.poll() is None:
                used = 0
                try:
                    children = open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)).read().split()
                except OSError:
                    children = []
                for child in children:
                    fds = "/proc/%s/fd" % child
                    try:
                        names = os.listdir(fds)
                    except OSError:
                        continue
                    for fd in names:
                        try:
                            link = os.readlink(os.path.join(fds, fd))
                            if link.startswith(tmp) and link.endswith("(deleted)"):
                                used += os.stat(os.path.join(fds, fd)).st_blocks * 512
                        except OSError:
                            pass
                peak = max(peak, used)
                time.sleep(0.02)
            elapsed = time.perf_counter() - start
            return proc.returncode, elapsed, int(report.read().split()[-1]), peak

    def time_workload(self, label, tools, prepare, runs):
        times = {name: [] for name, _, _ in tools}
        peak = {name: 0 for name, _, _ in tools}
        for _ in range(runs):
            for name, argv, want in tools:  # side by side: one run of each tool per round
                out = prepare()
                os.sync()  # every tool starts from a clean page cache state
                with open(out, "wb") as f:
                    status, elapsed, rss = self.timed(argv, f)
                if status != want:
                    self.fail("%s exited %d in a timed run, wanted %d" % (" ".join(argv), status, want))
                    return
                times[name].append(elapsed)
                peak[name] = max(peak[name], rss)
        base = statistics.median(times[tools[0][0]])
        for name, _, _ in tools:
            self.rows.append((label, name, times[name], peak[name], base))
            print("  %-10s %-14s %8.3f s" % (label, name, statistics.median(times[name])), flush=True)

    def bench_workload(self, w):
        self.setup(w)
        if not w.check_only:
            self.check(w)
        if self.failed:
            return
        def prepare():
            self.fresh_target(w)
            return os.devnull
        # W4 and W8 runs take milliseconds: more of them steady their medians; the big W7
        # runs take seconds: fewer of them keep the bench short.
        runs = self.runs * w.repeat
        if w.most_runs is not None:
            runs = min(runs, w.most_runs)
        if not w.check_only:
            self.time_workload(w.name, self.tools(w), prepare, runs)
        if w.check_run and not self.failed:
            # One dry run: its listing (a line per byte written) goes to /dev/null.
            self.fresh_target(w)
            os.sync()
            status, elapsed, rss, temp = self.timed_check([self.zuta + "-check", w.target, w.undo_patch])
            if status != 0:
                self.fail("zuta-check on %s exited %d, wanted 0" % (w.name, status))
                return
            base = self.median(w.name, "zuta undo") or elapsed
            self.rows.append((w.name, "zuta-check", [elapsed], rss, base))
            self.temps.append((w.name, os.path.getsize(w.undo_patch), temp))
            print("  %-10s %-14s %8.3f s, temporary files %.1f MiB at peak" %
                  (w.name, "zuta-check", elapsed, temp / MiB), flush=True)
        for name in (w.master, w.target, w.dump, w.undo_patch, w.plain_patch, w.undo_file,
                     w.written):
            if os.path.exists(name):
                os.remove(name)

    def bench_diff(self):
        if not os.access(self.diff, os.X_OK):
            print("  W5 skipped: %s is not built" % self.diff, flush=True)
            return
        a, b = self.path("W5.a"), self.path("W5.b")
        original, changed = w5_pair(random.Random(RNG_START + 5))
        for name, data in ((a, original), (b, changed)):
            with open(name, "wb") as f:
                f.write(data)
        del original, changed
        script = self.path("W5.PAT")
        copy = self.path("W5.copy")
        with open(script, "wb") as f:
            if self.run_checked([self.diff, a, b], 1, stdout=f):
                shutil.copyfile(a, copy)
                if self.run_checked([self.zuta, copy, script], 0):
                    self.same(copy, b, "W5: the zuta-diff script does not turn A into B")
        for name in (copy, self.path("W5.old")):
            if os.path.exists(name):
                os.remove(name)
        if self.failed:
            return
        # Plain cmp stops at the first difference; -l reads both files to their end.
        out = self.path("W5.out")
        tools = [("cmp -l", ["cmp", "-l", a, b], 1), ("zuta-diff", [self.diff, a, b], 1)]
        self.time_workload("W5", tools, lambda: out, self.runs)
        # W9: zuta-check on A with that script, which names its files: it hashes A
        # (SHA-256) and lists the 1,000 changes; against sha256sum of A.
        if os.access(self.checker, os.X_OK):
            tools = [("sha256sum", ["sha256sum", a], 0), ("zuta-check -s", [self.checker, "-s", a, script], 0)]
            self.time_workload("W9", tools, lambda: out, self.runs)
        for name in (script, out):
            if os.path.exists(name):
                os.remove(name)

    def bench_ips(self, made):
        """W11: an IPS patch and the script of the same writes, both with their undo file,
        beside xxd -r of the same writes and a copy-and-apply in Python."""
        size, writes, ips, script = made
        master, target = self.path("W11.orig"), self.path("W11.target")
        with open(master, "wb") as f:
            f.write(random.Random(RNG_START + 10).randbytes(size))
        files = {"ips": self.path("W11.ips"), "script": self.path("W11.PAT"), "dump": self.path("W11.dump"),
                 "applier": self.path("W11_apply.py"), "copy": self.path("W11.copy"),
                 "expected": self.path("W11.expected")}
        for key, data in (("ips", ips), ("script", script), ("dump", hexdump(writes)),
                          ("applier", COPY_AND_APPLY.encode())):
            with open(files[key], "wb") as f:
                f.write(data)
        undo = self.path("W11.old")  # the undo file of both patches

        def prepare():
            shutil.copyfile(master, target)
            for name in (undo, files["copy"]):
                if os.path.exists(name):
                    os.remove(name)
            return os.devnull

        # Checks: xxd -r gives the bytes; both patches and the applier leave them, and each
        # undo file gives the original back.
        prepare()
        self.run_checked(["xxd", "-r", files["dump"], target], 0)
        os.replace(target, files["expected"])
        for who, patch in (("the IPS patch", files["ips"]), ("the script", files["script"])):
            prepare()
            if self.run_checked([self.zuta, target, patch], 0):
                self.same(target, files["expected"], "W11: %s and xxd -r differ" % who)
                if self.run_checked([self.zuta, target, undo], 0):
                    self.same(target, master, "W11: the undo file of %s does not restore the target" % who)
        prepare()
        if self.run_checked([sys.executable, files["applier"], master, files["ips"], files["copy"]], 0):
            self.same(files["copy"], files["expected"], "W11: the copy-and-apply and xxd -r differ")
        if not self.failed:
            tools = [("xxd -r", ["xxd", "-r", files["dump"], target], 0),
                     ("copy+apply py", [sys.executable, files["applier"], target, files["ips"], files["copy"]], 0),
                     ("zuta script", [self.zuta, target, files["script"]], 0),
                     ("zuta IPS", [self.zuta, target, files["ips"]], 0)]
            self.time_workload("W11", tools, prepare, self.runs)
        for name in [master, target, undo] + list(files.values()):
            if os.path.exists(name):
                os.remove(name)

    # --- report ------------------------------------------------------------------------

    def table(self):
        print()
        print("| workload | tool | median s | min-max s | ratio | peak RSS MiB |")
        print("|---|---|---|---|---|---|")
        for label, name, times, peak, base in self.rows:
            med = statistics.median(times)
            print("| %s | %s | %.3f | %.3f-%.3f | %.2f | %.1f |" %
                  (label, name, med, min(times), max(times), med / base, peak / KiB))
        print()
        print("ratio: to xxd -r on the same workload (W3, W6, W7: to zuta with undo; W5: to cmp -l; W9: to sha256sum)")
        print("W11: both zuta runs write their undo file")

        if self.temps:
            print()
            print("| workload | patch MiB | zuta-check's temporary files at peak, MiB | ratio |")
            print("|---|---|---|---|")
            for label, patch, temp in self.temps:
                print("| %s | %.1f | %.1f | %.2f |" % (label, patch / MiB, temp / MiB, temp / patch))

    def median(self, label, tool):
        for row_label, name, times, _, _ in self.rows:
            if row_label == label and name == tool:
                return statistics.median(times)
        return None

    def peak(self, label, tool):
        for row_label, name, _, peak, _ in self.rows:
            if row_label == label and name == tool:
                return peak / KiB
        return None

    def verdicts(self):
        goals = []
        def ratio(label_a, tool_a, label_b, tool_b, limit, text):
            a, b = self.median(label_a, tool_a), self.median(label_b, tool_b)
            if a is not None and b is not None:
                goals.append((text, "%.2f <= %.2f" % (a / b, limit), a / b <= limit))
        ratio("W1", "zuta undo", "W1", "xxd -r", 0.35, "W1 zuta undo / xxd -r")
        ratio("W2", "zuta undo", "W2", "xxd -r", 0.25, "W2 zuta undo / xxd -r")
        ratio("W4 2GiB", "zuta undo", "W4 64MiB", "zuta undo", 1.5, "W4 zuta undo 2 GiB / 64 MiB")
        ratio("W5", "zuta-diff", "W5", "cmp -l", 2.0, "W5 zuta-diff / cmp -l")
        ratio("W6", "zuta undo", "W6", "zuta no undo", 2.0, "W6 zuta undo / no undo")
        for size in ("16MiB", "256MiB", "1GiB"):
            label = "W7 " + size
            undo, plain = self.median(label, "zuta undo"), self.median(label, "zuta no undo")
            written = self.median(label, "write+fdatasync")
            if None not in (undo, plain, written):
                goals.append((label + " undo / (no undo + write+fdatasync)",
                              "%.2f <= 1.30" % (undo / (plain + written)),
                              undo / (plain + written) <= 1.3))
        ratio("W8", "zuta undo", "W8", "xxd -r", 1.2, "W8 zuta undo / xxd -r")
        ratio("W9", "zuta-check -s", "W9", "sha256sum", 1.5, "W9 zuta-check hashing / sha256sum")
        ratio("W11", "zuta IPS", "W11", "zuta script", 1.0, "W11 zuta IPS / zuta script of the same writes")
        for label in dict.fromkeys(row[0] for row in self.rows):
            ratio(label, "zuta no undo", label, "zuta undo", 1.0, label + " no undo / undo")
        def rss(label, tool, limit):
            peak = self.peak(label, tool)
            if peak is not None:
                goals.append(("peak RSS of %s on %s" % (tool, label),
                              "%.1f MiB <= %d" % (peak, limit), peak <= limit))
        rss("W6", "zuta undo", 32)
        rss("W7 1GiB", "zuta undo", 32)
        rss("W6", "zuta-check", 64)
        rss("W7 1GiB", "zuta-check", 64)
        rss("W10", "zuta-check", 64)
        for label, patch, temp in self.temps:
            goals.append(("zuta-check's temporary files on %s" % label,
                          "%.2f x the patch <= 2" % (temp / patch), temp <= 2 * patch))
        worst = max((row[3] for row in self.rows
                     if row[1].startswith("zuta") and row[1] != "zuta-check"), default=0)
        goals.append(("peak RSS of zuta, every workload", "%.1f MiB <= 64" % (worst / KiB),
                      worst <= 64 * MiB / KiB))
        print()
        print("| target | measured | met |")
        print("|---|---|---|")
        for text, measured, met in goals:
            print("| %s | %s | %s |" % (text, measured, "yes" if met else "NO"))


def machine(work):
    def out(argv):
        try:
            return subprocess.run(argv, capture_output=True, text=True).stdout
        except OSError:
            return ""
    model = next((line.split(":", 1)[1].strip() for line in out(["lscpu"]).splitlines()
                  if line.startswith("Model name")), "unknown")
    df = out(["df", "-T", work]).splitlines()
    fs = " ".join(df[1].split()[:2]) if len(df) > 1 else "unknown"
    print("machine: %s, %d cores, temp folder on %s, kernel %s" %
          (model, os.cpu_count() or 0, fs, os.uname().release))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", default="")
    args = parser.parse_args()

    bench = Bench(args.build, args.work, args.runs)
    machine(args.work)
    print("rng start value %d, %d runs per tool" % (RNG_START, args.runs), flush=True)
    rng = random.Random(RNG_START)
    only = [name.strip() for name in args.only.split(",") if name.strip()]
    chosen = lambda name: not only or name in only
    # W5 runs between W4 and W6; the makers draw from rng in this order, so W1 to W4 keep
    # their bytes.
    for make in (w1_sparse, w2_dense, w3_text, w4_huge, None, w6_one_byte, w7_dense, w8_small,
                 w10_scattered_check, w11_ips):
        if make is w11_ips:
            made = make(rng)
            if chosen("W11"):
                print("W11 IPS: 20,000 records (a fifth of them runs), random order, 16 MiB target", flush=True)
                bench.bench_ips(made)
            if bench.failed:
                return 1
            continue
        if make is None:
            if chosen("W5") or chosen("W9"):
                bench.bench_diff()
            if bench.failed:
                return 1
            continue
        made = make(rng)
        for w in made if isinstance(made, list) else [made]:
            if not chosen(w.name):
                continue
            print("%s %s" % (w.name, w.what), flush=True)
            bench.bench_workload(w)
            if bench.failed:
                return 1
    bench.table()
    bench.verdicts()
    return 0


if __name__ == "__main__":
    sys.exit(main())
