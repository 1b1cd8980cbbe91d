# Shell pieces the benchmark scripts share; sourced, never run. The script that sources it defines say and die,
# and the variables root (the repository), name (its own, in temp names), baseline_rev, build_src (empty) and
# watchdog.

stop_pid() { # stop_pid PID SECONDS: TERM, then KILL once SECONDS have passed
  local p=$1 i
  kill -0 "$p" 2>/dev/null || return 0
  kill -TERM "$p" 2>/dev/null
  for ((i = 0; i < $2 * 10; i++)); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$p" 2>/dev/null
  wait "$p" 2>/dev/null
}

# remove_build_src: the baseline's temporary worktree, if one is there.
remove_build_src() {
  [ -n "$build_src" ] || return 0
  git -C "$root" worktree remove --force "$build_src/src" >/dev/null 2>&1
  rm -rf "$build_src"
  build_src=
}

# build_baseline: sets $baseline to the CLI of $baseline_rev, built into the cache folder unless it is there.
build_baseline() {
  local commit dir tool
  commit=$(git -C "$root" rev-parse --verify --quiet --short=7 "$baseline_rev^{commit}") ||
    die "BASELINE_REV: $baseline_rev is not a commit of $root"
  dir=$root/build/bench-baseline/$commit
  baseline=$dir/cli/quillnest-cli
  if [ -x "$baseline" ]; then
    say "baseline $commit: $baseline (built before)"
    return
  fi
  for tool in git cmake ninja; do command -v "$tool" >/dev/null || die "$tool is needed to build the baseline"; done
  say "building the CLI of $commit into $dir (takes minutes)"
  rm -rf "$dir" # an unfinished build from before
  build_src=$(mktemp -d "/tmp/qn-$name-src.XXXXXX")
  git -C "$root" worktree add --detach "$build_src/src" "$commit" >&2 || die "cannot check out $commit"
  cmake -S "$build_src/src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2 || die "cannot configure the baseline"
  timeout 2h cmake --build "$dir" --target quillnest-cli -j2 >&2 || die "the baseline build failed"
  remove_build_src
  [ -x "$baseline" ] || die "the baseline build made no $baseline"
}

# start_watchdog SECONDS: ends the run (TERM) once SECONDS have passed; ends itself when the run has ended.
start_watchdog() {
  (
    for ((s = 0; s < $1; s++)); do
      sleep 1
      kill -0 $$ 2>/dev/null || exit 0
    done
    kill -TERM $$
  ) </dev/null >/dev/null 2>&1 &
  watchdog=$!
}
