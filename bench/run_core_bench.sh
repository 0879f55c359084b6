#!/usr/bin/env bash
# Configures a Release build of the core alone (no Python), builds the core benchmark and runs it.
#   bash bench/run_core_bench.sh                 sizes 10^3, 10^4, 10^5, 10^6
#   bash bench/run_core_bench.sh 1000 300000     chosen sizes
# PHOTONYX_BENCH_BUILD overrides the build directory (default build/bench); PHOTONYX_BENCH=topology
# runs the benchmark of the pairing by structure instead (bench/topology_bench.cpp).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${PHOTONYX_BENCH_BUILD:-$root/build/bench}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DPHOTONYX_CORE_ONLY=ON -DPHOTONYX_BUILD_TESTS=OFF -DPHOTONYX_BUILD_BENCH=ON >/dev/null
if [[ "${PHOTONYX_BENCH:-core}" == topology ]]; then
  cmake --build "$build" --target photonyx_topology_bench >/dev/null
  exec "$build/bench/photonyx_topology_bench" "$@"
fi
cmake --build "$build" --target photonyx_core_bench >/dev/null
exec "$build/bench/photonyx_core_bench" "$@"
