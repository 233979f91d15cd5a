#!/usr/bin/env bash
# Installs the Debian packages that Quillane needs, by mode:
#   --run     building and running the proxy (what `./dev run` needs)
#   --trial   that, and what the offline trial runs beside it: the game double (Python)
#             and its test certificates (openssl)
#   (none)    everything: building, testing, fuzzing and benchmarking (`./dev test`)
#   --bench   everything, and what bench/relay_bench.py compares against (see the block below)
# Idempotent: it asks apt only for what is missing, and runs `apt-get update` only then.
set -euo pipefail

# The proxy's build and its libraries, xdg-open (with which the proxy opens the player's
# browser at start), and curl, with which `./dev run` sees that it is up.
run_packages=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev liblua5.1-0-dev zlib1g-dev libbz2-dev libssl-dev
  rapidjson-dev libexpat1-dev liburiparser-dev libjemalloc-dev
  xdg-utils curl
)
trial_packages=(python3 openssl)
# The unit tests and benchmarks, the fuzz build (clang), the tools the tests and the
# relay benchmark call, and the browser of the end-to-end road.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  sqlite3 bzip2 wrk
  chromium firefox-esr
)
# Optional, benchmarks only (--bench): nginx as the fast game stand-in and, with its Lua
# module, as the reference proxy of the relay benchmark. Nothing else uses them.
bench_packages=(nginx-light libnginx-mod-http-lua)

case "${1:-}" in
  --run) packages=("${run_packages[@]}") ;;
  --trial) packages=("${run_packages[@]}" "${trial_packages[@]}") ;;
  "") packages=("${run_packages[@]}" "${trial_packages[@]}" "${test_packages[@]}") ;;
  --bench) packages=("${run_packages[@]}" "${trial_packages[@]}" "${test_packages[@]}" "${bench_packages[@]}") ;;
  *)
    echo "usage: $0 [--run | --trial | --bench]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup-deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
