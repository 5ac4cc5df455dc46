#!/usr/bin/env python3
"""make-tree.py FOLDER [ENTRIES] [SEED] [SHAPE]: a tree of ENTRIES entries (default 1,000,000, FOLDER
included) shaped like a system disk, for scripts/bench-scan: nested folders of varying fan-out and
depth, files of varied names and sizes (sparse, so the tree costs inodes rather than space), a few
symbolic links and hard links. The same seed makes the same tree.

SHAPE "disk" (the default) draws names from a few dozen words. SHAPE "system" is shaped after a
whole system disk with a home folder in use: a vocabulary of thousands of words, long compound
names with versions, packages nested in packages (deep paths), content-addressed stores of
hexadecimal names and folders of thousands of entries. It grows by areas of at most 200,000
entries side by side below FOLDER (a disk holds more programs and homes, not deeper ones), so that
trees of any size have the same depths and name lengths, and per-entry rates compare."""
import os
import random
import sys

WORDS = ("src lib include share doc man bin etc usr local cache config data assets build test tests "
         "node_modules vendor python3 site-packages dist target debug release icons hicolor 48x48 apps "
         "locale LC_MESSAGES fonts truetype themes Adwaita modules plugins resources images thumbnails "
         "gtk-3.0 kernel drivers net fs firmware backups photos 2021 2022 2023 projects work notes").split()
EXTS = ("c h cpp hpp py pyc js json html css txt md png jpg svg so a o gz xz zip mo po xml yaml rs go "
        "java class log db sqlite mp3 mp4 pdf").split()


def file_name(rng, i):
    r = rng.random()
    if r < 0.15:
        return "%040x" % rng.getrandbits(160)  # content-addressed object
    if r < 0.30:
        return "lib%s%d.so.%d" % (rng.choice(WORDS), i, rng.randrange(0, 40))
    stem = "_".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 4)))
    if rng.random() < 0.4:
        stem += "-%d" % rng.randrange(0, 100000)
    return "%s_%d.%s" % (stem, i, rng.choice(EXTS))


def file_size(rng):
    r = rng.random()
    if r < 0.10:
        return 0
    if r < 0.70:
        return rng.randrange(1, 16384)
    if r < 0.97:
        return rng.randrange(16384, 4 << 20)
    return rng.randrange(4 << 20, 2 << 30)


def files_here(rng):
    r = rng.random()
    if r < 0.70:
        return rng.randrange(0, 12)
    if r < 0.96:
        return rng.randrange(12, 80)
    return rng.randrange(100, 2500)


class Maker:
    def __init__(self, rng):
        self.rng = rng
        self.made = 0
        self.last_file = None

    # Shares of symbolic links and of hard links among the files.
    SYMLINKS = 0.01
    HARD_LINKS = 0.005

    def file_name(self, i):
        return file_name(self.rng, i)

    def word(self):
        return self.rng.choice(WORDS)

    def file(self, folder, i):
        rng = self.rng
        path = os.path.join(folder, self.file_name(i))
        r = rng.random()
        if r < self.SYMLINKS:
            os.symlink("../" + self.word(), path)
        elif r < self.SYMLINKS + self.HARD_LINKS and self.last_file:
            os.link(self.last_file, path)
        else:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            size = file_size(rng)
            if size:
                os.ftruncate(fd, size)
            os.close(fd)
            self.last_file = path
        self.made += 1

    # Folders at this depth hold files only; fan-out below and from TOP_DEPTH on; the skew of the
    # subfolders' shares.
    DEEPEST = 16
    TOP_DEPTH = 3
    FANOUT_TOP = 12
    FANOUT_DEEP = 4
    SKEW = 1.2

    def folder_name(self, depth):
        return self.rng.choice(WORDS)

    def extras(self, folder, depth, budget):
        """Entries a shape makes in a folder before its files; what is left of the budget."""
        return budget

    def fill(self, folder, depth, budget):
        """Makes `budget` entries below `folder` (not counting it)."""
        rng = self.rng
        budget = self.extras(folder, depth, budget)
        files = min(budget, files_here(rng))
        for i in range(files):
            self.file(folder, i)
        budget -= files
        if budget <= 0:
            return
        if depth >= self.DEEPEST:
            for i in range(budget):
                self.file(folder, files + i)
            return
        subs = max(1, min(budget, rng.randrange(1, self.FANOUT_DEEP if depth > self.TOP_DEPTH else self.FANOUT_TOP)))
        weights = [rng.paretovariate(self.SKEW) for _ in range(subs)]
        total = sum(weights)
        shares = [int(budget * w / total) for w in weights]
        shares[0] += budget - sum(shares)
        used = set()
        for share in shares:
            if share <= 0:
                continue
            name = self.folder_name(depth)
            while name in used:
                name = "%s-%d" % (self.folder_name(depth), rng.randrange(1000))
            used.add(name)
            sub = os.path.join(folder, name)
            os.mkdir(sub)
            self.made += 1
            self.fill(sub, depth + 1, share - 1)


SYLLABLES = ("ba be bi bo bu ca ce ci co cu da de di do du fa fe fi fo ga ge gi go ka ke ki ko ku la le "
             "li lo lu ma me mi mo mu na ne ni no nu pa pe pi po pu ra re ri ro ru sa se si so su ta te "
             "ti to tu va ve vi vo za ze zi zo str pro con gen lib com net sys dev").split()
SYSTEM_EXTS = EXTS + ("desktop service conf ini toml lock map ts tsx jsx vue scss less wasm pem crt "
                      "ttf otf woff2 webp ico gif bmp tar bz2 zst deb rpm jar whl egg pyi pxd cmake "
                      "ninja mk am in ac m4 patch diff rst tex bib csv tsv parquet npy pt onnx").split()


class SystemMaker(Maker):
    """Names from a large vocabulary, long and versioned; packages within packages; stores of
    hexadecimal names; a few folders of thousands of entries."""

    def __init__(self, rng):
        super().__init__(rng)
        self.words = sorted({"".join(rng.choice(SYLLABLES) for _ in range(rng.randrange(2, 5)))
                             for _ in range(6000)})

    def word(self):
        # Some words are far more common than others, as on a real disk.
        return self.words[min(int(self.rng.paretovariate(0.7)) - 1, len(self.words) - 1)
                          if self.rng.random() < 0.5 else self.rng.randrange(len(self.words))]

    def compound(self, low, high):
        rng = self.rng
        sep = rng.choice("-_.")
        return sep.join(self.word() for _ in range(rng.randrange(low, high)))

    def version(self):
        rng = self.rng
        return ".".join(str(rng.randrange(0, 30)) for _ in range(rng.randrange(2, 4)))

    def file_name(self, i):
        rng = self.rng
        r = rng.random()
        if r < 0.12:
            return "%038x" % rng.getrandbits(152)
        if r < 0.25:
            return "lib%s-%s.so.%s" % (self.compound(1, 3), self.version(), self.version())
        if r < 0.40:
            return "%s-%s.%s" % (self.compound(2, 6), self.version(), rng.choice(SYSTEM_EXTS))
        return "%s_%d.%s" % (self.compound(1, 5), i, rng.choice(SYSTEM_EXTS))

    def folder_name(self, depth):
        rng = self.rng
        r = rng.random()
        if r < 0.15:
            return "%s-%s" % (self.compound(1, 3), self.version())
        if r < 0.25 and depth > 2:
            return "node_modules" if rng.random() < 0.5 else "site-packages"
        if r < 0.35:
            return "." + self.compound(1, 3)
        return self.compound(1, 4)

    SYMLINKS = 0.03

    def store(self, folder, budget):
        """A content-addressed store: 256 folders of hexadecimal names."""
        rng = self.rng
        made = 0
        for b in range(256):
            if made >= budget:
                break
            sub = os.path.join(folder, "%02x" % b)
            os.mkdir(sub)
            self.made += 1
            made += 1
            for _ in range(min(budget - made, budget // 256)):
                fd = os.open(os.path.join(sub, "%038x" % rng.getrandbits(152)), os.O_WRONLY | os.O_CREAT, 0o444)
                os.close(fd)
                self.made += 1
                made += 1
        return made

    DEEPEST = 28
    TOP_DEPTH = 4
    FANOUT_TOP = 14
    FANOUT_DEEP = 5
    SKEW = 1.1

    def extras(self, folder, depth, budget):
        rng = self.rng
        r = rng.random()
        if r < 0.01 and budget > 4000 and depth > 1:
            budget -= self.store(folder, budget // 2)
        elif r < 0.03 and budget > 3000:
            # A flat folder of thousands of entries (man pages, icons, a cache).
            flat = min(budget, rng.randrange(2000, 8000))
            for i in range(flat):
                self.file(folder, i)
            budget -= flat
        return budget

    AREA = 200_000

    def fill_areas(self, folder, budget):
        areas = -(-budget // self.AREA)
        for a in range(areas):
            share = budget // areas + (1 if a < budget % areas else 0)
            sub = os.path.join(folder, "%s-%d" % (self.word(), a))
            os.mkdir(sub)
            self.made += 1
            self.fill(sub, 0, share - 1)


def main():
    folder = sys.argv[1]
    entries = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    shape = sys.argv[4] if len(sys.argv) > 4 else "disk"
    if shape not in ("disk", "system"):
        sys.exit("SHAPE is disk or system")
    os.makedirs(folder)
    rng = random.Random(seed)
    maker = SystemMaker(rng) if shape == "system" else Maker(rng)
    sys.setrecursionlimit(10000)
    if shape == "system":
        maker.fill_areas(folder, entries - 1)
    else:
        maker.fill(folder, 0, entries - 1)
    print("entries=%d" % (maker.made + 1))


main()
