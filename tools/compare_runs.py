#!/usr/bin/env python3
"""The worker of compare_builds.sh: runs the old and the new fitsconv on
input files with every option set, in every way of reading, and writes
down where they differ.  compare_builds.sh runs several at once.

    python3 tools/compare_runs.py WORK FILE...
    python3 tools/compare_runs.py WORK --lone

WORK holds old/fitsconv and new/fitsconv (links to the two builds, so that
both are called fitsconv and their messages start alike).  For each input
FILE it writes WORK/reports/NAME.txt (the differences, empty when none)
and WORK/counts/NAME ("RUNS DIFFERENCES"), NAME being FILE's base name.
--lone runs the command lines that need no input file, as "lone".

A run is one command given to both builds.  They differ when their exit
status, their standard output (compared by SHA-256) or their standard
error (compared byte for byte) differ; a run that takes longer than
TIMEOUT seconds (20) is a difference whatever the other build did.

Python's standard library only.  It runs the programs itself rather than
from a shell: starting them with timeout and cat from bash costs several
processes per run, which made a comparison several times slower.
"""
import hashlib
import os
import subprocess
import sys

# One command line each, split into words at blanks.
OPTION_SETS = [
    "",
    "-scanmax",
    "-printmax",
    "-noraw",
    "-flip",
    "-depth 8",
    "-depth 16",
    "-percent 99.5",
    "-percent 100",
    "-percent 50",
    "-min 0 -max 1000",
    "-min -1e3 -max 255.5",
    "-min 850",
    "-max 1600",
    "-min 5 -max 5",
    "-min 1000 -max 0",
    "-min nan",
    "-min -inf -max 1e400",
    "-image 1",
    "-image 2",
    "-image 3",
    "-image 5",
    "-hdu 0",
    "-hdu 1",
    "-hdu 2",
    "-quiet",
    "-flip -noraw -depth 16",
    "-image 2 -flip",
    "-percent 90 -printmax",
    "-scanmax -noraw",
    "-scanmax -printmax",
    "-min 0 -max 1000 -printmax",
    "-hdu 1 -image 2 -percent 99.5",
    "-percent 99.5 -min 0 -depth 8 -noraw",
    "-quiet -image 3 -hdu 2 -flip",
    "-s -p -i 2",
    "--flip --depth 8 --pe 99",
    "-stretch asinh",
    "-stretch log -depth 16",
    "-stretch log:1e9",
    "-stretch sqrt -min 0 -max 1000",
    "-stretch sinh:0.5 -percent 99",
    "-stretch power:2.5 -flip -noraw",
    "-stretch squared -min 5 -max 5",
    "-stretch linear",
    "-zscale",
    "-zscale -printmax",
    "-zscale -stretch asinh -image 2",
    "-zscale -min 0",
    "-percent 1,99",
    "-percent 0,99.5 -printmax",
    "-invert",
    "-invert -percent 0.5,99.5 -depth 16 -flip",
    "-png",
    "-png -depth 16 -flip",
    "-section 2:10,*",
    "-section 1:1,1:1 -flip",
    "-bin 2",
    "-bin 3 -section *,2:20 -zscale",
    "-png -bin 2 -stretch asinh",
]

# The ways of reading an input file: named; its bytes written into a pipe
# on standard input; "-" named, with standard input the file itself.
MODES = ["file", "pipe", "dash"]

# Command lines that need no input file, each run once with standard input
# empty: the answers that do not depend on the data.
LONE_SETS = [
    "-version",
    "-help",
    "",
    "-",
    "-bogus",
    "-image",
    "-image x",
    "-depth 12",
    "-percent 0",
    "-percent 101",
    "-percent 1x",
    "-percent 99,1",
    "-png -noraw",
    "-bin 0",
    "-section 1:2",
    "-hdu -1",
    "-q",
    "/nonexistent/input.fits",
    "-flip a.fits b.fits",
]

TIMEOUT = float(os.environ.get("TIMEOUT", "20"))


class Outcome:
    def __init__(self, status, out, err, timed_out):
        self.status = status
        self.out = out
        self.err = err
        self.timed_out = timed_out
        self.out_hash = hashlib.sha256(out).hexdigest()


def run(binary, mode, path, data, options):
    """One run of one build."""
    args = [binary] + options
    stdin = subprocess.DEVNULL
    feed = None
    if mode == "file":
        args.append(path)
    elif mode == "pipe":
        stdin = subprocess.PIPE
        feed = data
    elif mode == "dash":
        args.append("-")
        stdin = open(path, "rb")
    try:
        p = subprocess.run(args, input=feed, stdin=None if feed is not None else stdin,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=TIMEOUT)
        status = p.returncode if p.returncode >= 0 else 128 - p.returncode
        return Outcome(status, p.stdout, p.stderr, False)
    except subprocess.TimeoutExpired as e:
        return Outcome(None, e.stdout or b"", e.stderr or b"", True)
    finally:
        if mode == "dash":
            stdin.close()


def command_text(mode, name, options):
    opts = (" " + options) if options else ""
    return {"file": "fitsconv%s %s" % (opts, name),
            "pipe": "cat %s | fitsconv%s" % (name, opts),
            "dash": "fitsconv%s - < %s" % (opts, name),
            "lone": "fitsconv%s < /dev/null" % opts}[mode]


def status_text(o):
    return "timed out" if o.timed_out else str(o.status)


def first_stderr_difference(old, new):
    a = old.decode("utf-8", "replace").split("\n")
    b = new.decode("utf-8", "replace").split("\n")
    for i in range(max(len(a), len(b))):
        x = a[i] if i < len(a) else "(no line)"
        y = b[i] if i < len(b) else "(no line)"
        if x != y:
            return ["    stderr line %d, old: %s" % (i + 1, x),
                    "    stderr line %d, new: %s" % (i + 1, y)]
    return []


def difference(old, new):
    """What differs between two outcomes, as words; empty when nothing."""
    what = []
    if old.timed_out:
        what.append("old-timed-out")
    if new.timed_out:
        what.append("new-timed-out")
    if old.status != new.status:
        what.append("status")
    if old.out_hash != new.out_hash:
        what.append("stdout")
    if old.err != new.err:
        what.append("stderr")
    return what


def compare(work, path, name, modes, sets):
    """Every set in every mode with both builds: (runs, report lines)."""
    old_binary = os.path.join(work, "old", "fitsconv")
    new_binary = os.path.join(work, "new", "fitsconv")
    data = b""
    if "pipe" in modes:
        with open(path, "rb") as f:
            data = f.read()
    runs = 0
    report = []
    for options in sets:
        words = options.split()
        for mode in modes:
            old = run(old_binary, mode, path, data, words)
            new = run(new_binary, mode, path, data, words)
            runs += 1
            what = difference(old, new)
            if not what:
                continue
            report.append("DIFFERENCE in %s: %s (%s) options: %s"
                          % (" ".join(what), name, mode, options or "(none)"))
            report.append("    run: " + command_text(mode, name, options))
            report.append("    status: old %s, new %s" % (status_text(old), status_text(new)))
            report.append("    stdout: old %d bytes %s, new %d bytes %s"
                          % (len(old.out), old.out_hash[:16], len(new.out), new.out_hash[:16]))
            if old.err != new.err:
                report += first_stderr_difference(old.err, new.err)
    return runs, report


def write_result(work, name, runs, report):
    differences = sum(1 for line in report if line.startswith("DIFFERENCE"))
    with open(os.path.join(work, "reports", name + ".txt"), "w") as f:
        f.write("".join(line + "\n" for line in report))
    # The count is written last: its presence says the file was compared.
    with open(os.path.join(work, "counts", name), "w") as f:
        f.write("%d %d\n" % (runs, differences))


def main(argv):
    if len(argv) < 3:
        sys.stderr.write("usage: compare_runs.py WORK FILE... | WORK --lone\n")
        return 2
    work = argv[1]
    if argv[2:] == ["--lone"]:
        runs, report = compare(work, os.devnull, "lone", ["lone"], LONE_SETS)
        write_result(work, "lone", runs, report)
        return 0
    for path in argv[2:]:
        name = os.path.basename(path)
        runs, report = compare(work, path, name, MODES, OPTION_SETS)
        write_result(work, name, runs, report)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
