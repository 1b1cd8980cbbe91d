# Sourced by the scripts that run real bundles from a folder $work of their own.

# The processes running a program from a bundle under $work.
instances() {
  local exe pid
  for pid in $(pgrep -u "$(id -u)" -f 'quillnest' 2>/dev/null); do
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
    [[ $exe == "$work"/* ]] && echo "$pid"
  done
}

# Waits until the command succeeds; fails after that many seconds.   wait_for <seconds> <command…>
wait_for() {
  local until=$((SECONDS + $1)); shift
  while ! "$@"; do [ $SECONDS -ge $until ] && return 1; sleep 0.1; done
}
