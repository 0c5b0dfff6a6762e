"""tesqa-matrix's files under bad input, odd targets, signals and races:
whatever happens, every input and any previous output stay byte for byte
as they were, and no temporary is left.

usage: files_test.py TESQA_MATRIX_PROGRAM"""
import os
import re
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixtures import codes, run, snapshot, temporaries, text_bytes, write_bfile  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1])
K = ["--kernel", "snpgrid", "--beta", "0.5"]


def put(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def wait_for_temporaries(test, p, folders, count):
    """Until the running program p has made count temporaries in folders; a
    program that reads its input first would otherwise hang the test."""
    deadline = time.monotonic() + 60
    while sum(len(temporaries(f)) for f in folders) < count:
        test.assertIsNone(p.poll())
        if time.monotonic() > deadline:
            p.kill()
            p.wait()
            test.fail("no temporaries before the input was read: %r" % [temporaries(f) for f in folders])
        time.sleep(0.01)


def edit_piece(path, offset, fmt, value):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(struct.pack(fmt, value))


def edit_piece_ids(path, old, new):
    """Replaces bytes of a piece's ID list and writes a matching checksum, as
    a hand-made piece would have."""
    import hashlib
    data = read(path)
    assert len(old) == len(new) and old in data
    data = data[:-32].replace(old, new, 1)
    put(path, data + hashlib.sha256(data).digest())


def flip_last_row_bit(path):
    with open(path, "r+b") as f:
        f.seek(-40, os.SEEK_END)
        b = f.read(1)
        f.seek(-40, os.SEEK_END)
        f.write(bytes([b[0] ^ 0x10]))


# Offsets in a piece: magic 8, then individuals, piece, pieces, row_begin,
# row_end (int64 each), kernel, missing (int32), beta, fingerprint, ID bytes.
INDIVIDUALS, ID_BYTES = 8, 8 + 40 + 8 + 8 + 32

# Each row: name, what to make in the folder, arguments, exit code, words of
# the one line on stderr.  Names are relative to the row's own folder.
BAD = [
    ("out is the text input", None, ["--text", "g.txt", *K, "--out", "g.txt"], 1, "g.txt: is the input g.txt"),
    ("out is the .bed", None, ["--bfile", "s", *K, "--out", "s.bed"], 1, "is the input s.bed"),
    ("out is the .fam", None, ["--bfile", "s", *K, "--out", "s.fam"], 1, "is the input s.fam"),
    ("out.id is a hard link of the .fam", lambda: os.link("s.fam", "x.id"),
     ["--bfile", "s", *K, "--out", "x"], 1, "x.id: is the input s.fam"),
    ("out is a symlink to the input", lambda: os.symlink("g.txt", "lnk"),
     ["--text", "g.txt", *K, "--out", "lnk"], 1, "lnk: is the input g.txt"),
    ("join out is a piece", None, ["join", "--out", "p1", "p1", "p2"], 1, "p1: is the input p1"),
    ("counts are the matrix", None, ["--bfile", "s", *K, "--counts", "new", "--out", "new"], 1,
     "new: is the same file as new"),
    ("beta list into a FIFO", lambda: os.mkfifo("f"), ["--bfile", "s", "--kernel", "snpgrid", "--beta", "1,2",
                                                       "--out", "f"], 2, "f: a device or FIFO takes one matrix"),
    ("keep file is the out", lambda: put("k", read("s.fam")), ["--bfile", "s", *K, "--keep", "k", "--out", "k"], 1,
     "k: is the input k"),
    ("NUL in text", lambda: put("t.txt", b"0 1 2\0 7 7\n1 1 1\n"),
     ["--text", "t.txt", *K, "--out", "m.bin"], 1, "t.txt: line 1, column 6: NUL byte"),
    ("lone CR line ends", lambda: put("t.txt", b"0 1\r1 0\r"),
     ["--text", "t.txt", *K, "--out", "m.bin"], 1, "t.txt: line 1, column 4: carriage return"),
    ("UTF-16", lambda: put("t.txt", "0 1\n1 0\n".encode("utf-16")),
     ["--text", "t.txt", *K, "--out", "m.bin"], 1, "t.txt: line 1, column 1: UTF-16 byte-order mark"),
    ("UTF-32", lambda: put("t.txt", b"\0\0\xfe\xff" + "0 1\n".encode("utf-32-be")),
     ["--text", "t.txt", *K, "--out", "m.bin"], 1, "UTF-32 byte-order mark"),
    ("terminal escape in an ID", lambda: put("t.txt", b"a\x1b[2J 0 1\nb 1 1\n"),
     ["--text", "t.txt", "--id-column", *K, "--out", "m.bin"], 1, "line 1, column 2: control byte \\x1b"),
    ("duplicate text IDs", lambda: put("t.txt", b"a 0 1\nb 1 1\n a\t0 0 \n"),
     ["--text", "t.txt", "--id-column", *K, "--out", "m.bin"], 1, "line 3: duplicate ID 'a' (also line 1)"),
    ("duplicate .fam IDs", lambda: put("s.fam", read("s.fam").replace(b"fam1 ind1", b"fam0 ind0")),
     ["--bfile", "s", *K, "--out", "m.bin"], 1, "s.fam: line 2: duplicate ID 'fam0 ind0' (also line 1)"),
    ("code out of range", lambda: put("t.txt", b"0 1 2\n1 2 -2147483649\n"),
     ["--text", "t.txt", *K, "--out", "m.bin"], 1, "line 2, column 3: '-2147483649' is not a 32-bit"),
    ("/dev/zero as .fam", lambda: (os.symlink("/dev/zero", "z.fam"), os.link("s.bim", "z.bim"),
                                   os.link("s.bed", "z.bed")),
     ["--bfile", "z", *K, "--out", "m.bin"], 1, "z.fam: line 1, column 1: NUL byte"),
    ("/dev/zero as .bed", lambda: (os.symlink("/dev/zero", "z.bed"), os.link("s.bim", "z.bim"),
                                   os.link("s.fam", "z.fam")),
     ["--bfile", "z", *K, "--out", "m.bin"], 1, "z.bed: not a regular file"),
    (".fam longer than the .bed can hold", lambda: (put("z.bed", b"\x6c\x1b\x01\x00"), os.link("s.bim", "z.bim"),
                                                    os.link("s.fam", "z.fam")),
     ["--bfile", "z", *K, "--out", "m.bin"], 1, "z.fam: more than 4 lines"),
    ("text line over the limit", lambda: put("t.txt", b"0 " * (13 << 20) + b"\n"),
     ["--text", "t.txt", *K, "--memory", "100", "--out", "m.bin"], 1, "t.txt: line 1 is longer than 26214400 bytes"),
    ("beta overflows", None, ["--bfile", "s", "--kernel", "snpgrid", "--beta", "1e400", "--out", "m.bin"], 2,
     "'1e400' is out of the range of a double"),
    ("beta with a blank", None, ["--bfile", "s", "--kernel", "snpgrid", "--beta", " 0.5", "--out", "m.bin"], 2,
     "is not a number"),
    ("threads with a blank", None, ["--bfile", "s", *K, "--threads", "3 ", "--out", "m.bin"], 2, "--threads"),
    ("memory budget", None, ["--bfile", "s", *K, "--memory", "1", "--out", "m.bin"], 1,
     "more than the memory budget of 1 MiB (--memory)"),
    ("missing output folder", None, ["--bfile", "s", *K, "--out", "nodir/m.bin"], 1,
     "nodir/m.bin: cannot write into the folder nodir"),
    ("out is a folder", lambda: os.mkdir("d"), ["--bfile", "s", *K, "--out", "d"], 1, "d: is a folder"),
    ("out.id is a full folder", lambda: (put("n.bin", b"old"), os.makedirs("n.bin.id/x")),
     ["--bfile", "s", *K, "--out", "n.bin"], 1, "n.bin.id: is a folder"),
    ("out has a second hard link", lambda: os.link("m.bin", "m2.bin"), ["--bfile", "s", *K, "--out", "m.bin"], 1,
     "m.bin: has 2 hard links"),
    ("piece of the old format", lambda: put("p1", b"TESQAPC1" + bytes(64)),
     ["join", "--out", "m.bin", "p1", "p2"], 1, "p1: a piece of the older format 1"),
    ("piece header N = 2^32 (N*N wraps)", lambda: edit_piece("p1", INDIVIDUALS, "<q", 1 << 32),
     ["join", "--out", "m.bin", "p1", "p2"], 1, "p1: damaged piece header"),
    ("piece header N off by one bit", lambda: edit_piece("p1", INDIVIDUALS, "<q", 23 ^ (1 << 16)),
     ["join", "--out", "m.bin", "p1", "p2"], 1, "p1: damaged piece header"),
    ("piece ID length past the file", lambda: edit_piece("p1", ID_BYTES, "<q", 1 << 40),
     ["join", "--out", "m.bin", "p1", "p2"], 1, "p1: damaged piece header"),
    ("piece ID length off", lambda: edit_piece("p1", ID_BYTES, "<q", 17),
     ["join", "--out", "m.bin", "p1", "p2"], 1, "but its header describes"),
    ("piece with a flipped bit", lambda: flip_last_row_bit("p2"),
     ["join", "--out", "m.bin", "p1", "p2"], 1, "p2: damaged piece (its checksum"),
    ("piece of other genotypes", None, ["join", "--out", "m.bin", "p1", "q2"], 1, "q2: piece of another run than p1"),
    ("piece of another missing code", None, ["join", "--out", "m.bin", "p1", "r2"], 1,
     "r2: piece of another run than p1"),
    ("join of a folder", lambda: os.mkdir("d"), ["join", "--out", "m.bin", "p1", "d"], 1, "d: is a folder"),
    ("piece count past the individuals", lambda: edit_piece("p1", INDIVIDUALS + 16, "<q", 1 << 25),
     ["join", "--out", "m.bin", "p1"], 1, "p1: damaged piece header"),
    ("piece 1 of 2^31 - 1, the program's own", lambda: run(PROGRAM, "--bfile", "s", *K, "--parallel", 1, 2**31 - 1,
                                                          "--out", "p9"),
     ["join", "--out", "m.bin", "p9"], 1, "join: piece 2 of 2147483647 is missing"),
    ("piece beta NaN", lambda: edit_piece("p1", INDIVIDUALS + 48, "<d", float("nan")),
     ["join", "--out", "m.bin", "p1", "p2"], 1, "p1: damaged piece header"),
    ("piece IDs duplicated, checksum made to match", lambda: [edit_piece_ids(p, b"fam1\tind1", b"fam0\tind0") for p in ("p1", "p2")],
     ["join", "--out", "m.bin", "p1", "p2"], 1, "is given twice"),
    ("piece ID with an escape, checksum made to match", lambda: [edit_piece_ids(p, b"fam1\tind1", b"fam1\t\x1b[2J") for p in ("p1", "p2")],
     ["join", "--out", "m.bin", "p1", "p2"], 1, "is a control byte or not UTF-8"),
    ("beta NaN, zero, negative or infinite", None, ["--bfile", "s", "--kernel", "snpgrid", "--beta", "0.5,nan,0,-1,inf",
                                                    "--out", "m.bin"], 2, "is not a positive finite number"),
    ("ID not UTF-8", lambda: put("t.txt", b"a 0 1\n\xff\xfe 1 1\n"), ["--text", "t.txt", "--id-column", *K, "--out", "m.bin"],
     1, "t.txt: line 2, column 1: byte \\xff is not UTF-8"),
    ("ID with a C1 control", lambda: put("t.txt", b"a 0 1\nb\xc2\x9b 1 1\n"),
     ["--text", "t.txt", "--id-column", *K, "--out", "m.bin"], 1, "t.txt: line 2, column 2: byte \\xc2"),
    ("empty .bed", lambda: put("s.bed", b""), ["--bfile", "s", *K, "--out", "m.bin"], 1, "s.bed: 0 bytes, no genotypes"),
    ("FIFO as FILE.id of a regular matrix", lambda: (os.unlink("m.bin.id"), os.mkfifo("m.bin.id")),
     ["--bfile", "s", *K, "--out", "m.bin"], 1, "m.bin.id: a device or FIFO"),
]


class Files(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.codes = codes(3, 23, 41)
        self.make(self.dir)

    def tearDown(self):
        self.tmp.cleanup()

    def make(self, folder):
        """s.* and g.txt, pieces p1 p2 of one run, q2 of other genotypes over
        the same .fam and .bim, r2 of another missing code, and a previous
        output m.bin with m.bin.id."""
        write_bfile(os.path.join(folder, "s"), self.codes)
        write_bfile(os.path.join(folder, "o"), codes(4, 23, 41))
        put(os.path.join(folder, "g.txt"), text_bytes(self.codes))
        for args in (["--bfile", "s", "--parallel", 1, 2, "--out", "p1"], ["--bfile", "s", "--parallel", 2, 2, "--out", "p2"],
                     ["--bfile", "o", "--parallel", 2, 2, "--out", "q2"],
                     ["--bfile", "s", "--missing", 1, "--parallel", 2, 2, "--out", "r2"],
                     ["--bfile", "s", "--out", "m.bin"]):
            r = run(PROGRAM, *args[:2], *K, *args[2:], cwd=folder)
            self.assertEqual(r.returncode, 0, r.stderr)
        os.unlink(os.path.join(folder, "o.bed"))

    def test_bad_input_leaves_every_file_as_it_was(self):
        for name, setup, args, code, words in BAD:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                self.make(folder)
                if setup:
                    cwd = os.getcwd()
                    os.chdir(folder)
                    try:
                        setup()
                    finally:
                        os.chdir(cwd)
                before = snapshot(folder)
                r = run(PROGRAM, *args, cwd=folder)
                err = r.stderr.decode("utf-8", "replace")
                self.assertEqual(r.returncode, code, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertIn(words, err)
                self.assertNotIn(b"\x1b", r.stderr)
                self.assertEqual(snapshot(folder), before)
                self.assertEqual(temporaries(folder), [])

    def path(self, name):
        return os.path.join(self.dir, name)

    def matrix(self, beta, out="x.bin"):
        r = run(PROGRAM, "--bfile", self.path("s"), "--kernel", "snpgrid", "--beta", beta, "--out", self.path(out))
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path(out), "rb") as f:
            return f.read()

    def test_write_error_while_counting(self):
        """Rows go out while the workers still count: a full device fails the
        run in one line, at 1 and at several threads, binary and text."""
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        write_bfile(self.path("big"), codes(5, 700, 300))  # 3.9 MB of matrix, past the write buffer
        for fmt in ("bin", "tsv"):
            for threads in (1, 4):
                with self.subTest(fmt=fmt, threads=threads):
                    r = run(PROGRAM, "--bfile", self.path("big"), *K, "--format", fmt, "--threads", threads,
                            "--out", "/dev/full")
                    err = r.stderr.decode()
                    self.assertEqual(r.returncode, 1, err)
                    self.assertEqual(err.strip().splitlines(), ["tesqa-matrix: /dev/full: write error "
                                                                "(No space left on device)"])

    def test_full_file_system_seen_before_counting(self):
        """The binary formats take their space up front: a file system too
        small for them refuses the run in one line naming the output and the
        space it has (compared first, so that a reservation that cannot be
        had never takes the free blocks other writers need), with the old
        output and every other file as they were."""
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        small = self.path("small")
        os.mkdir(small)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", small],
                          capture_output=True).returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        try:
            write_bfile(self.path("big"), codes(5, 700, 300))
            put(os.path.join(small, "m.grm.bin"), b"old")
            # GCTA's matrix fits, its locus counts then do not.
            for fmt, name, mib in (("bin", "m", 4), ("npy", "m.npy", 4), ("grm", "m.grm.N.bin", 1)):
                with self.subTest(fmt=fmt):
                    before = snapshot(small)
                    r = run(PROGRAM, "--bfile", self.path("big"), *K, "--format", fmt,
                            "--out", os.path.join(small, "m.npy" if fmt == "npy" else "m"))
                    err = r.stderr.decode()
                    self.assertEqual(r.returncode, 1, err)
                    lines = err.strip().splitlines()
                    self.assertEqual(len(lines), 1, err)
                    free = re.fullmatch(r"tesqa-matrix: %s: cannot take the %d MiB it needs on its file system, "
                                        r"which has (\d+) MiB free" % (re.escape(os.path.join(small, name)), mib),
                                        lines[0])
                    self.assertIsNotNone(free, err)
                    self.assertLess(int(free.group(1)), mib)
                    self.assertEqual(snapshot(small), before)
        finally:
            subprocess.run(["umount", small], check=True)

    def test_replacement_keeps_mode_and_follows_symlinks(self):
        want = self.matrix("0.25")
        os.chmod(self.path("m.bin"), 0o640)
        os.symlink("m.bin", self.path("lnk"))
        os.symlink("sub/t.bin", self.path("dangling"))
        os.mkdir(self.path("sub"))
        for out, target in (("m.bin", "m.bin"), ("lnk", "m.bin"), ("dangling", "sub/t.bin")):
            r = run(PROGRAM, "--bfile", self.path("s"), "--kernel", "snpgrid", "--beta", "0.25", "--out",
                    self.path(out))
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(self.path(target), "rb") as f:
                self.assertEqual(f.read(), want, out)
            self.assertTrue(os.path.isfile(self.path(target + ".id")), out)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("m.bin")).st_mode), 0o640)
        self.assertTrue(os.path.islink(self.path("lnk")) and os.path.islink(self.path("dangling")))
        self.assertFalse(os.path.exists(self.path("lnk.id")) or os.path.exists(self.path("dangling.id")))
        # A name of 250 characters: the temporary beside it must still fit.
        long = "L" * 250
        self.assertEqual(self.matrix("0.25", long), want)
        self.assertEqual(temporaries(self.dir), [])

    def test_streams_are_written_not_replaced(self):
        want = self.matrix("0.25")
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        got = []
        reader = threading.Thread(target=lambda: got.append(read(fifo)))
        reader.start()
        r = run(PROGRAM, "--bfile", self.path("s"), "--kernel", "snpgrid", "--beta", "0.25", "--out", fifo)
        reader.join()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(got, [want])
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        self.assertFalse(os.path.exists(fifo + ".id"))
        if os.geteuid() != 0:
            self.skipTest("making a device node needs root")
        # Our own null device, in our own folder: the real /dev is left alone.
        node = self.path("null")
        os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        r = run(PROGRAM, "--bfile", self.path("s"), *K, "--out", node)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(stat.S_ISCHR(os.lstat(node).st_mode))
        self.assertEqual(os.lstat(node).st_rdev, os.makedev(1, 3))
        self.assertFalse(os.path.exists(node + ".id"))

    def test_failed_publication_puts_the_old_pair_back(self):
        """The .id goes (through a symlink) into a folder that refuses the
        rename once the matrix is already in place: the old matrix returns."""
        os.mkdir(self.path("sub"))
        os.rename(self.path("m.bin.id"), self.path("sub/ids"))
        os.symlink("sub/ids", self.path("m.bin.id"))
        before = snapshot(self.dir), snapshot(self.path("sub"))
        fifo = self.path("in.fifo")
        os.mkfifo(fifo)
        hold = os.open(fifo, os.O_RDWR)
        p = subprocess.Popen([PROGRAM, "--text", fifo, *K, "--out", self.path("m.bin")], stderr=subprocess.PIPE)
        wait_for_temporaries(self, p, [self.dir, self.path("sub")], 2)
        if subprocess.run(["chattr", "+i", self.path("sub")], capture_output=True).returncode != 0:
            p.kill()
            p.wait()
            os.close(hold)
            self.skipTest("no chattr +i here")
        try:
            os.write(hold, b"0 1 2\n2 1 0\n")
            os.close(hold)
            _, err = p.communicate()
        finally:
            subprocess.run(["chattr", "-i", self.path("sub")])
        self.assertEqual(p.returncode, 1, err)
        self.assertIn(b"m.bin.id: cannot rename into place", err)
        # The temporary of the .id could not be removed from the frozen folder
        # either; the next run there takes it away.
        for n in temporaries(self.path("sub")):
            os.unlink(os.path.join(self.path("sub"), n))
        os.unlink(fifo)
        self.assertEqual((snapshot(self.dir), snapshot(self.path("sub"))), before)

    def dead_pid(self):
        p = subprocess.Popen(["true"])
        p.wait()
        return p.pid

    def test_temporaries_of_killed_runs_are_removed(self):
        dead = self.dead_pid()
        # A free lock marks a killed run's file, whatever its PID is now (1 is
        # alive); another output's names are not this run's to remove.
        stale = [".m.bin.tesqa-%d-abcdef" % dead, ".tesqa-%d-ABC123" % dead, ".m.bin.tesqa-1-BBBBBB"]
        alive = [".other-%d-abcdef" % dead, ".other.bin.tesqa-%d-AAAAAA" % dead]
        for n in stale + alive:
            put(self.path(n), b"x")
        self.matrix("0.3", "m.bin")
        left = sorted(n for n in os.listdir(self.dir) if n.startswith("."))
        self.assertEqual(left, sorted(alive))

    def test_signals_remove_temporaries(self):
        before = snapshot(self.dir)
        fifo = self.path("in.fifo")
        os.mkfifo(fifo)
        hold = os.open(fifo, os.O_RDWR)  # the program's open returns; its read waits
        try:
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
                        signal.SIGUSR2, signal.SIGXCPU, signal.SIGALRM, signal.SIGPIPE, signal.SIGXFSZ,
                        signal.SIGVTALRM, signal.SIGRTMIN + 3, signal.SIGKILL):
                p = subprocess.Popen([PROGRAM, "--text", fifo, *K, "--out", self.path("m.bin")],
                                     stderr=subprocess.DEVNULL)
                # The matrix and its .id are both created before the input is read.
                wait_for_temporaries(self, p, [self.dir], 2)
                p.send_signal(sig)
                self.assertEqual(p.wait(), -sig)
                left = temporaries(self.dir)
                self.assertEqual(left != [], sig == signal.SIGKILL, (sig, left))
        finally:
            os.close(hold)
        os.unlink(fifo)
        # The next run into the same place removes what SIGKILL left.
        r = run(PROGRAM, "--bfile", self.path("s"), *K, "--out", self.path("m.bin"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(temporaries(self.dir), [])
        self.assertEqual(snapshot(self.dir), before)

    def test_concurrent_runs_leave_a_whole_pair(self):
        # Two inputs of different sizes and IDs: a mixed pair shows at once.
        put(self.path("a.txt"), text_bytes(codes(5, 5, 30), ["a%d" % i for i in range(5)]))
        put(self.path("b.txt"), text_bytes(codes(6, 9, 30), ["b%d" % i for i in range(9)]))
        out = self.path("race.bin")
        want = {}
        for src in ("a", "b"):
            args = ["--text", self.path(src + ".txt"), "--id-column", *K, "--threads", "1"]
            r = run(PROGRAM, *args, "--out", self.path(src + ".bin"))
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(self.path(src + ".bin"), "rb") as m, open(self.path(src + ".bin.id"), "rb") as i:
                want[i.read()] = m.read()
        for _ in range(60):
            procs = [subprocess.Popen([PROGRAM, "--text", self.path(src + ".txt"), "--id-column", *K,
                                       "--threads", "1", "--out", out], stderr=subprocess.PIPE)
                     for src in ("a", "b", "a", "b")]
            for p in procs:
                _, err = p.communicate()
                self.assertEqual(p.returncode, 0, err)
            with open(out, "rb") as m, open(out + ".id", "rb") as i:
                ids, values = i.read(), m.read()
            self.assertEqual(want.get(ids), values)
        self.assertEqual(temporaries(self.dir), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
