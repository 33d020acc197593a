# The head lines of a benchmark run that name what was measured, sourced by
# scripts/bench (and its tests); each prints its line's text.

# gw_bench_machine: the CPU, their count, the kernel, and a digest of the
# machine id (what tells two hosts of one kind apart; "no machine id"
# where there is none to read).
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
