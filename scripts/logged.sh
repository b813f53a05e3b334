# Steps whose output belongs in a file, not in the run's log: package
# installs, builds and test runs. Each says one line (what, how many, how
# long, where the log is) and shows the log's tail when it fails. Sourced,
# not run; QV_LOG_DIR is where the logs go (default build/logs).

qv_log_dir() {
  local dir=${QV_LOG_DIR:-build/logs}
  mkdir -p "$dir" && (cd "$dir" && pwd)
}

# qv_logged KIND WHAT LOG COMMAND...: runs COMMAND with its output in LOG
# (a file name in the log folder). KIND tells what is counted: packages
# (the packages dpkg set up), build (ninja's steps) or tests (ctest's
# summary and each failure, in full). Answers COMMAND's status.
qv_logged() {
  local kind=$1 what=$2 log
  log=$(qv_log_dir)/$3
  shift 3
  local started=$SECONDS status=0
  "$@" >"$log" 2>&1 </dev/null || status=$?
  local took=$((SECONDS - started)) count
  case $kind in
    packages)
      count=$(grep -c '^Setting up ' "$log" || true)
      count="$count packages set up" ;;
    build)
      count=$(grep -oE '^\[[0-9]+/[0-9]+\]' "$log" | tail -n 1 | tr -d '[' | cut -d/ -f1)
      count="${count:-no} build steps"
      # ninja's own steps (globs re-checked) are not a build.
      grep -q '^ninja: no work to do' "$log" && count="nothing to build, all up to date" ;;
    tests)
      # The failures in full (each failed test's line and the output ctest
      # shows after it), then the summary from its first line to the end.
      awk '
        /^ *[0-9]+\/[0-9]+ Test +#[0-9]+:/ { showing = $0 !~ /(Passed|\*\*\*Skipped) +[0-9.]+ sec$/ }
        /^ *Start +[0-9]+:/ { showing = 0 }
        /tests passed, [0-9]+ tests? failed out of/ { summary = 1; showing = 0; print "" }
        showing || summary' "$log"
      count=$(grep -oE 'failed out of [0-9]+' "$log" | tail -n 1 | grep -oE '[0-9]+$' || true)
      count="${count:-no} tests" ;;
    *) count= ;;
  esac
  if [ "$status" -ne 0 ] && [ "$kind" = tests ]; then
    printf '%s: %s, failed (exit %d) in %d s; the failures are above (log: %s)\n' "$what" "$count" "$status" \
      "$took" "$log" >&2
    return "$status"
  elif [ "$status" -ne 0 ]; then
    printf '%s failed (exit %d) after %d s; the end of its log %s:\n' "$what" "$status" "$took" "$log" >&2
    tail -n 40 "$log" | sed 's/^/  | /' >&2
    return "$status"
  fi
  printf '%s: %s in %d s (log: %s)\n' "$what" "${count:-done}" "$took" "$log"
}
