# The head lines of a benchmark run that name what was measured, sourced by
# scripts/bench (and its tests); each prints its line's text.

# gw_bench_machine: the CPU, their count, the kernel, and a digest of the
# machine id ("no machine id" where there is none to read). The id is the
# installation's, not the hardware's: it tells apart hosts installed each
# on its own (each draws its id at its first boot), but hosts made from one
# image that holds its id, and containers given their host's file, share
# it. Only the CPU model, their count and the kernel tell those apart, and
# two such hosts alike in all three print one line.
gw_bench_machine() {
  local id="no machine id"
  if [ -r /etc/machine-id ] && [ -s /etc/machine-id ]; then
    id="machine id $(sha256sum </etc/machine-id | cut -c1-16)"
  fi
  echo "$(grep -m1 '^model name' /proc/cpuinfo | sed 's/^[^:]*: *//'), $(nproc) CPUs ($(uname -sr)), $id"
}

# gw_bench_commit: the commit of the tree in the current folder, with
# " (with changes)" where the tree differs from it: a tracked file changed
# anywhere, or a file of the source folders that git neither tracks nor
# ignores (the build takes a folder's sources by wildcard, so such a file
# is built into the programs); "unknown" outside a git tree.
gw_bench_sources=(CMakeLists.txt cmake runtime tolv kesto quorb tools bench tests fuzz config)
gw_bench_commit() {
  local head
  head=$(git rev-parse --short HEAD 2>/dev/null) || { echo unknown; return 0; }
  if ! git diff --quiet HEAD 2>/dev/null ||
     [ -n "$(git status --porcelain --untracked-files=all -- "${gw_bench_sources[@]}" 2>/dev/null)" ]; then
    head="$head (with changes)"
  fi
  echo "$head"
}

# The options of this project's build that the benchmarks' figures depend
# on, each stated when scripts/bench configures its release tree: CMake
# keeps in a tree's cache whatever it was configured with before (a
# sanitizer, -O0 in CMAKE_CXX_FLAGS, a build type), and an option not
# stated again stays as it was. A release build at -O2 with asserts off;
# no other compile or link flags; no sanitizer, no fuzzer hooks, the
# simulated board, the generated chip images; no link-time optimisation
# and no position-independent code but as the project's own files ask.
gw_bench_release_options=(
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_C_FLAGS= -DCMAKE_CXX_FLAGS=
  "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"
  -DCMAKE_EXE_LINKER_FLAGS= -DCMAKE_EXE_LINKER_FLAGS_RELEASE=
  -DCMAKE_STATIC_LINKER_FLAGS= -DCMAKE_STATIC_LINKER_FLAGS_RELEASE=
  -DCMAKE_SHARED_LINKER_FLAGS= -DCMAKE_SHARED_LINKER_FLAGS_RELEASE=
  -DCMAKE_MODULE_LINKER_FLAGS= -DCMAKE_MODULE_LINKER_FLAGS_RELEASE=
  -UCMAKE_INTERPROCEDURAL_OPTIMIZATION -UCMAKE_POSITION_INDEPENDENT_CODE
  -DGW_SANITIZE=OFF -DGW_TSAN=OFF -DGW_LIBFUZZER=OFF -DGW_SIM_HARDWARE=OFF
  -DGW_TESTS=OFF -DGW_BENCH=ON -DGW_CHIP_IMAGES_SOURCE=
)

# gw_bench_configure TREE [OPTION...]: configures the benchmarks' release
# tree TREE from the source folder (the current one) with every option
# above stated, and the given ones (a compiler cache); cmake's status.
# scripts/bench_build.py --release then reads back from the tree what its
# build runs, and refuses a tree that is no release build all the same
# (a toolchain file, which no option can take back).
gw_bench_configure() {
  local tree=$1
  shift
  cmake -S . -B "$tree" -G Ninja "${gw_bench_release_options[@]}" "$@"
}
