#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking Quillane needs.
# Idempotent: it asks apt only for what is missing, and runs `apt-get update` only then.
# `--bench` also installs what bench/relay_bench.py compares against (see the block below).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev liblua5.1-0-dev zlib1g-dev libbz2-dev libssl-dev
  rapidjson-dev libexpat1-dev liburiparser-dev libjemalloc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  python3 openssl curl sqlite3 bzip2 wrk
  chromium firefox-esr
)

# Optional, benchmarks only (--bench): nginx as the fast game stand-in and, with its Lua
# module, as the reference proxy of the relay benchmark. Nothing else uses them.
if [ "${1:-}" = "--bench" ]; then
  packages+=(nginx-light libnginx-mod-http-lua)
fi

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
