# build_progress PREFIX: the build tool's progress, read from standard input
# as it comes, each line beginning with PREFIX: on a terminal one line
# rewritten at every step, else a line at every tenth of the steps
# ("PREFIX N of M steps (P%)"); an up-to-date tree gives "PREFIX up to date".
# Sourced by scripts/run and scripts/bench.
build_progress() {
  if [ -t 1 ]; then
    # An up-to-date tree's one progress line is replaced by the verdict.
    awk -v p="$1" '/^\[[0-9]+\/[0-9]+\]/ { printf "\r%s %s\033[K", p, substr($0, 1, 100); fflush(); shown = 1 }
         /^ninja: no work to do/ { printf "%s%s up to date\n", shown ? "\r\033[K" : "", p; fflush(); shown = 0 }
         END { if (shown) printf "\n" }'
  else
    awk -v p="$1" '/^\[[0-9]+\/[0-9]+\]/ { split(substr($1, 2), a, "/"); if (a[2] != total) { total = a[2]; step = 10 }
           pct = int(100 * a[1] / a[2]);
           if (pct >= step || a[1] == a[2]) { printf "%s %d of %d steps (%d%%)\n", p, a[1], a[2], pct; fflush();
                                              step = pct - pct % 10 + 10 } }
         /^ninja: no work to do/ { print p " up to date"; fflush() }'
  fi
}
