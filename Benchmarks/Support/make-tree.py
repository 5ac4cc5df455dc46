#!/usr/bin/env python3
"""make-tree.py FOLDER [ENTRIES] [SEED]: a tree of ENTRIES entries (default 1,000,000, FOLDER
included) shaped like a system disk, for scripts/bench-scan: nested folders of varying fan-out and
depth, files of varied names and sizes (sparse, so the tree costs inodes rather than space), a few
symbolic links and hard links. The same seed makes the same tree."""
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

    def file(self, folder, i):
        rng = self.rng
        path = os.path.join(folder, file_name(rng, i))
        r = rng.random()
        if r < 0.01:
            os.symlink("../" + rng.choice(WORDS), path)
        elif r < 0.015 and self.last_file:
            os.link(self.last_file, path)
        else:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            size = file_size(rng)
            if size:
                os.ftruncate(fd, size)
            os.close(fd)
            self.last_file = path
        self.made += 1

    def fill(self, folder, depth, budget):
        """Makes `budget` entries below `folder` (not counting it)."""
        rng = self.rng
        files = min(budget, files_here(rng))
        for i in range(files):
            self.file(folder, i)
        budget -= files
        if budget <= 0:
            return
        if depth >= 16:
            for i in range(budget):
                self.file(folder, files + i)
            return
        subs = max(1, min(budget, rng.randrange(1, 4 if depth > 3 else 12)))
        weights = [rng.paretovariate(1.2) for _ in range(subs)]
        total = sum(weights)
        shares = [int(budget * w / total) for w in weights]
        shares[0] += budget - sum(shares)
        used = set()
        for share in shares:
            if share <= 0:
                continue
            name = rng.choice(WORDS)
            while name in used:
                name = "%s-%d" % (rng.choice(WORDS), rng.randrange(1000))
            used.add(name)
            sub = os.path.join(folder, name)
            os.mkdir(sub)
            self.made += 1
            self.fill(sub, depth + 1, share - 1)


def main():
    folder = sys.argv[1]
    entries = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    os.makedirs(folder)
    maker = Maker(random.Random(seed))
    sys.setrecursionlimit(10000)
    maker.fill(folder, 0, entries - 1)
    print("entries=%d" % (maker.made + 1))


main()
