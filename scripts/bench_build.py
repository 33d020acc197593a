#!/usr/bin/env python3
"""The build lines of a benchmark run: what its programs were built with,
read back from their tree.

  scripts/bench_build.py [--release] [--shown NAME] TREE TARGET...

prints the lines scripts/bench puts in a run's head, each "build ...: ...":
the tree (NAME, default TREE), its build type, the options of this
project's build that change the code (the sanitizers, the fuzzer's hooks,
the simulated board, a toolchain file) as the tree's CMakeCache.txt holds
them, the compilers with their versions, the flags of every compile and of
every link the targets take (from the build tool's own commands, `ninja -t
commands`: what the build runs, whatever the cache's flags say; include
folders and the dependency files aside, and a define whose value is a path)
and the versions of the contender libraries' packages (dpkg-query).

With --release the status is 1, the reasons on standard error, when the
lines are not those of a release build as scripts/bench makes it (see
release_faults); scripts/bench_summary.py refuses a run whose lines are not.
"""
import argparse
import os
import re
import shlex
import subprocess
import sys

# The options of this project's build that change the code its programs
# run, as a release build of the benchmarks has them.
OPTIONS = (("GW_SANITIZE", "OFF"), ("GW_TSAN", "OFF"), ("GW_LIBFUZZER", "OFF"), ("GW_SIM_HARDWARE", "OFF"))

# The optimisation of a release build as scripts/bench states it.
RELEASE_OPT = "-O2"

# Every flag a release build of the benchmarks compiles with: the release
# flags scripts/bench_head.sh's gw_bench_release_options state (-O2
# -DNDEBUG, no others), the C++ standard, the warnings and the 64-bit file
# offsets of this project's CMakeLists.txt (-Wno-psabi on 32-bit ARM), the
# logger benchmark's header-only fmt and spdlog; and every flag it links
# with. Any other flag may change the code made or what it checks
# (-UNDEBUG, -D_GLIBCXX_DEBUG, --coverage, -pg, -fno-inline, -march=...),
# so a build with one is none of the benchmarks' release builds.
RELEASE_COMPILE = ("-O2", "-DNDEBUG", "-std=c++17", "-Wall", "-Wextra", "-Wno-psabi", "-D_FILE_OFFSET_BITS=64",
                   "-DFMT_HEADER_ONLY=1", "-DSPDLOG_FMT_EXTERNAL")
RELEASE_LINK = ("-O2", "-DNDEBUG")

# The packages of the contenders' libraries (and of the benchmark library),
# whose versions a run names.
PACKAGES = ("libspdlog-dev", "libfmt-dev", "libzmq3-dev", "libevent-dev", "libbenchmark-dev")

LINE = re.compile(r"^(build(?: [a-z]+)*): (.*)$")


def cache(tree):
    """The entries of the tree's CMakeCache.txt: name -> value."""
    out = {}
    try:
        with open(os.path.join(tree, "CMakeCache.txt"), errors="replace") as f:
            for line in f:
                m = re.match(r"^([A-Za-z_][A-Za-z0-9_.+-]*):[A-Z]+=(.*)$", line.rstrip("\n"))
                if m:
                    out[m.group(1)] = m.group(2)
    except OSError:
        pass
    return out


def commands(tree, targets):
    """The commands the build tool runs to build the targets (every one of
    them, whether it has run already or not)."""
    out = subprocess.run(["ninja", "-C", tree, "-t", "commands", *targets], capture_output=True, text=True,
                         timeout=60)
    if out.returncode != 0:
        raise RuntimeError("ninja -t commands in %s: %s" % (tree, out.stderr.strip() or out.stdout.strip()))
    return out.stdout.splitlines()


def kept(token):
    """Whether a compile or link option counts among the flags shown: not a
    file, an include folder, a dependency file's option, a library, a
    define whose value is a path (one naming the tree) or a linker's search
    path. Any other option naming a path is shown with it (a plugin, a
    profile, a specs file: each changes the code made)."""
    if not token.startswith("-"):
        return False
    if "/" in token and re.match(r"-(D|Wl,-rpath)", token):
        return False
    return not re.match(r"-(I|L|l|o$|c$|MD$|MMD$|MT$|MF$|isystem|iquote)", token)


def flags_of(words, compilers):
    """The compiler and the options shown of one compile or link command
    (its words, the compiler cache before it left out); None for any other
    command."""
    while words and os.path.basename(words[0]) in ("ccache", "sccache", "distcc"):
        words = words[1:]
    if not words or words[0] not in compilers:
        return None
    out, skip = [], False
    for w in words[1:]:
        if skip:
            skip = False
            continue
        if w in ("-o", "-c", "-MT", "-MF", "-isystem", "-iquote", "-include", "-imacros", "-x"):
            # A header read before the source is shown, its path aside:
            # its defines change the code as a flag's would.
            if w in ("-include", "-imacros"):
                out.append(w)
            skip = True
            continue
        if kept(w):
            out.append(w)
    return words[0], out


def split(lines, compilers):
    """The compile commands' and the link commands' options shown, each a
    list per command, from the build tool's command lines."""
    compiles, links, used = [], [], set()
    for line in lines:
        for part in line.split("&&"):
            try:
                words = shlex.split(part)
            except ValueError:
                continue
            got = flags_of(words, compilers)
            if got is None:
                continue
            used.add(got[0])
            (compiles if "-c" in words else links).append(got[1])
    return compiles, links, used


def common(per):
    """The options of every command, in the first command's order, and the
    others (of some commands only), sorted."""
    if not per:
        return [], []
    every = [w for w in dict.fromkeys(per[0]) if all(w in p for p in per[1:])]
    some = sorted({w for p in per for w in p} - set(every))
    return every, some


def shown_flags(per, what):
    every, some = common(per)
    if not per:
        return "none"
    text = "every %s: %s" % (what, " ".join(every) or "none")
    return text + ("; some also: " + " ".join(some) if some else "; no others")


def version(compiler):
    """The first line of the compiler's --version."""
    try:
        out = subprocess.run([compiler, "--version"], capture_output=True, text=True, timeout=30)
        return out.stdout.splitlines()[0].strip() if out.returncode == 0 and out.stdout.strip() else "version unknown"
    except (OSError, subprocess.TimeoutExpired, IndexError):
        return "version unknown"


def packages():
    """The installed versions of the contender libraries' packages."""
    got = []
    for p in PACKAGES:
        try:
            out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", p], capture_output=True, text=True, timeout=30)
            v = out.stdout.strip() if out.returncode == 0 and out.stdout.strip() else "not installed"
        except (OSError, subprocess.TimeoutExpired):
            v = "not known (no dpkg-query)"
        got.append("%s %s" % (p, v))
    return ", ".join(got)


def build_lines(tree, targets, shown=None):
    """The build lines of the tree, for the given targets."""
    c = cache(tree)
    cxx, cc = c.get("CMAKE_CXX_COMPILER", ""), c.get("CMAKE_C_COMPILER", "")
    compiles, links, used = split(commands(tree, targets), {x for x in (cxx, cc) if x})
    options = " ".join("%s=%s" % (name, c.get(name, "not set")) for name, _ in OPTIONS)
    toolchain = c.get("CMAKE_TOOLCHAIN_FILE", "") or "none"
    compilers = "; ".join("%s %s (%s)" % (lang, path, version(path)) for lang, path in (("C++", cxx), ("C", cc))
                          if path and (path in used or lang == "C++"))
    return [
        "build: %s" % (shown or tree),
        "build type: %s" % (c.get("CMAKE_BUILD_TYPE", "") or "none"),
        "build options: %s; toolchain file: %s" % (options, toolchain),
        "build compilers: %s" % (compilers or "not known"),
        "build compile flags: %s" % shown_flags(compiles, "compile"),
        "build link flags: %s" % shown_flags(links, "link"),
        "build libraries: %s" % packages(),
    ]


def parse(text_lines):
    """The build lines of a run's output: key -> text (the first of each)."""
    out = {}
    for line in text_lines:
        m = LINE.match(line.rstrip("\n"))
        if m and m.group(1) not in out:
            out[m.group(1)] = m.group(2)
    return out


def flag_words(text):
    """The flags of a "build compile flags" or "build link flags" line."""
    return [w for w in text.replace(";", " ").split() if w.startswith("-")]


def release_faults(lines):
    """Why the build lines (parse's) are not those of a release build as
    scripts/bench makes it; empty when they are: build type Release, every
    option of OPTIONS as it is there, no toolchain file, no sanitizer in
    any compile or link, every optimisation flag of a compile RELEASE_OPT,
    RELEASE_OPT and -DNDEBUG in every compile (asserts off), and no flag
    of a compile or a link but those of RELEASE_COMPILE and RELEASE_LINK."""
    need = ("build", "build type", "build options", "build compilers", "build compile flags", "build link flags",
            "build libraries")
    missing = [k for k in need if k not in lines]
    if missing:
        return ["no line %s: the build is not stated" % ", ".join("'%s:'" % k for k in missing)]
    faults = []
    if lines["build type"] != "Release":
        faults.append("build type %s, not Release" % lines["build type"])
    opts = dict(re.findall(r"([A-Z_]+)=(\S+?)(?:;|\s|$)", lines["build options"]))
    for name, want in OPTIONS:
        if opts.get(name) != want:
            faults.append("%s=%s, not %s" % (name, opts.get(name, "not stated"), want))
    if not lines["build options"].endswith("toolchain file: none"):
        faults.append("a toolchain file (%s)" % lines["build options"].split("toolchain file: ", 1)[-1])
    compile_words = flag_words(lines["build compile flags"])
    link_words = flag_words(lines["build link flags"])
    sanitizers = sorted({w for w in compile_words + link_words if w.startswith("-fsanitize")})
    if sanitizers:
        faults.append("sanitizers in the build: " + " ".join(sanitizers))
    opt = sorted({w for w in compile_words if re.fullmatch(r"-O\S*", w)} - {RELEASE_OPT})
    if opt:
        faults.append("compiled with %s beside %s" % (" ".join(opt), RELEASE_OPT))
    # Every other flag no release build has (those named above aside).
    named = set(sanitizers) | set(opt)
    other = [("compiles", sorted(set(compile_words) - set(RELEASE_COMPILE) - named)),
             ("links", sorted(set(link_words) - set(RELEASE_LINK) - named))]
    other = ["%s (%s)" % (" ".join(ws), what) for what, ws in other if ws]
    if other:
        faults.append("flags no release build of the benchmarks has: " + "; ".join(other))
    m = re.match(r"every compile: (.*?);", lines["build compile flags"])
    every = m.group(1).split() if m else []
    if RELEASE_OPT not in every:
        faults.append("not every object compiled with %s" % RELEASE_OPT)
    if "-DNDEBUG" not in every:
        faults.append("not every object compiled with -DNDEBUG")
    return faults


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--release", action="store_true", help="status 1 unless the tree is a release build")
    ap.add_argument("--shown", help="the tree's name in the lines (default: TREE)")
    ap.add_argument("tree")
    ap.add_argument("targets", nargs="+")
    a = ap.parse_args(argv)
    try:
        lines = build_lines(a.tree, a.targets, a.shown)
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
        print("bench_build: %s" % e, file=sys.stderr)
        return 2
    print("\n".join(lines))
    if a.release:
        faults = release_faults(parse(lines))
        if faults:
            print("bench_build: %s is no release build: %s" % (a.shown or a.tree, "; ".join(faults)), file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
