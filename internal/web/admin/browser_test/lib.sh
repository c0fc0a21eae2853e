# Shared by the browser test scripts (sourced, with $here set to this
# folder): the skip on a missing peer, the browser's own peers, and
# `tarnwick serve` on a fresh data folder with a spec run against it.

# Fails when CI=true, else skips (77) with the reason.
skip() {
  if [[ "${CI:-}" == "true" ]]; then echo "FAIL: $1" >&2; exit 1; fi
  echo "SKIP: $1" >&2
  exit 77
}

# Chromium, node and playwright-core, and the executable under test.
need_browser() {
  [[ -x /usr/bin/chromium ]] || skip "chromium is missing (apt-get install chromium)"
  command -v node >/dev/null || skip "node is missing"
  [[ -d $here/node_modules/playwright-core ]] || skip "playwright-core is missing (npm ci in $here)"
}

admin_port=18631
serve_pid=

# Starts `tarnwick serve` (exe $1) with its data in $work/data and its log in
# $work/serve.log, and waits until it answers.
start_serve() {
  TARNWICK_DATA=$work/data "$1" serve --admin-addr "0.0.0.0:$admin_port" \
    --http-addr "127.0.0.1:18080" >"$work/serve.log" 2>&1 &
  serve_pid=$!
  for _ in $(seq 1 100); do
    if curl -sf -o /dev/null "http://127.0.0.1:$admin_port/healthz"; then return 0; fi
    if ! kill -0 "$serve_pid" 2>/dev/null; then cat "$work/serve.log" >&2; exit 1; fi
    sleep 0.2
  done
}

# Stops the server by its process id.
stop_serve() {
  if [[ -n $serve_pid ]]; then
    kill "$serve_pid" 2>/dev/null || true
    wait "$serve_pid" 2>/dev/null || true
  fi
}

# Runs the browser script $1 against the server with the TW_* environment
# and any further NAME=value pairs; on failure shows the last $2 lines of the
# serve log. Returns the script's status.
run_spec() {
  local spec=$1 lines=$2 status=0
  shift 2
  env TW_BASE="http://127.0.0.1:$admin_port" TW_PROFILES="$work" \
    TW_SHOTS="${TW_SHOTS:-/tmp/tw-admin-shots}" "$@" node "$here/$spec" || status=$?
  if [[ $status -ne 0 ]]; then
    echo "--- serve log" >&2
    tail -"$lines" "$work/serve.log" >&2
  fi
  return $status
}
