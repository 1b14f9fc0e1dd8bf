# Shared by check-prefix and check-debian (sourced): a virtual device from an
# installed tq37-sim, and the host program in host/ built three ways against
# an installed tq37 and run against it.
#
# The scripts' exit status: 0 all passed, 1 something failed, 77 skipped
# because a prerequisite is missing. Under CI=true a missing prerequisite
# fails instead.

SKIP=77
install_tests=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

missing() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL  $* (CI=true: a missing prerequisite is a failure)"
    exit 1
  fi
  echo "SKIP  $*"
  exit "$SKIP"
}

passed=0
failed=0
report() {  # report STATUS TITLE [DETAIL]
  if [ "$1" = 0 ]; then
    passed=$((passed + 1))
    echo "pass  $2"
  else
    failed=$((failed + 1))
    echo "FAIL  $2${3:+: $3}"
  fi
}

# start_sim SIM WORK: serves device 1 on a new pseudo-terminal; sets
# sim_path, and sim_pid for stop_sim.
sim_pid=
start_sim() {
  local sim=$1 work=$2
  rm -f "$work/sim-path"
  "$sim" --address 1 --print-path-file "$work/sim-path" >"$work/sim.log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 50); do
    [ -s "$work/sim-path" ] && break
    sleep 0.1
  done
  sim_path=$(cat "$work/sim-path" 2>/dev/null)
  if [ -z "$sim_path" ]; then
    echo "FAIL  $sim gave no pseudo-terminal; see $work/sim.log"
    exit 1
  fi
}
stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
    sim_pid=
  fi
}

# run_host TITLE VERSION PROGRAM [VAR=VALUE...]: runs the host on COM5 (the
# device) with the given environment and nothing else on the library path,
# and checks that it passes and shows VERSION.
run_host() {
  local title=$1 version=$2 program=$3
  shift 3
  local output status
  output=$(env -u LD_LIBRARY_PATH "$@" TQ37_COM5="$sim_path" "$program" 5 2>&1)
  status=$?
  echo "$output" | sed 's/^/      /'
  if [ "$status" = 0 ] && [ "$(echo "$output" | sed -n 's/^version //p')" != "$version" ]; then
    status=1
  fi
  report "$status" "$title" "exit $status, expected version $version"
}

# build_hosts WORK VERSION [PREFIX]: the host built with CMake
# (find_package), with pkg-config and with plain cc, against the tq37
# installed under PREFIX (none: the system's), each run against the device.
build_hosts() {
  local work=$1 version=$2 prefix=${3:-}
  local cmake_args=() pc_path=() cc_flags=()
  if [ -n "$prefix" ]; then
    cmake_args=(-DCMAKE_PREFIX_PATH="$prefix")
    # Only the prefix's own pkg-config folders: no other tq37.pc can answer.
    pc_path=(PKG_CONFIG_LIBDIR="$(find "$prefix" -type d -name pkgconfig | paste -sd:)")
    cc_flags=(-I "$prefix/include" -L "$prefix/lib" -Wl,-rpath,"$prefix/lib")
  fi
  local host_source=$install_tests/host
  local cflags=(-Wall -Wextra -Werror -std=c99 -pedantic-errors)

  # CMake: find_package(tq37 1.0 CONFIG) and tq37::tq37. CMake's build tree
  # rpath names the library's folder, so the host runs as built.
  rm -rf "$work/cmake-host"
  if cmake -S "$host_source" -B "$work/cmake-host" "${cmake_args[@]}" >"$work/cmake-host.log" 2>&1 &&
     cmake --build "$work/cmake-host" >>"$work/cmake-host.log" 2>&1; then
    run_host "CMake host (find_package(tq37 1.0 CONFIG), tq37::tq37)" "$version" \
      "$work/cmake-host/host"
  else
    report 1 "CMake host builds" "see $work/cmake-host.log"
  fi
  # The package's version file turns down a version it does not provide.
  for wanted in 2.0 1.1; do
    rm -rf "$work/cmake-wanted"
    if cmake -S "$host_source" -B "$work/cmake-wanted" "${cmake_args[@]}" \
         -DTQ37_WANTED="$wanted" >"$work/cmake-wanted.log" 2>&1; then
      report 1 "find_package(tq37 $wanted) is refused" "it was accepted"
    else
      report 0 "find_package(tq37 $wanted) is refused"
    fi
  done

  # pkg-config: the .pc file gives the flags and the version; the host finds
  # the library through LD_LIBRARY_PATH set to the .pc file's libdir.
  local pc_version pc_cflags pc_libs pc_libdir
  pc_version=$(env "${pc_path[@]}" pkg-config --modversion tq37)
  report $? "pkg-config finds tq37"
  [ "$pc_version" = "$version" ]
  report $? "pkg-config --modversion tq37 is $version" "it is '$pc_version'"
  pc_cflags=$(env "${pc_path[@]}" pkg-config --cflags tq37)
  pc_libs=$(env "${pc_path[@]}" pkg-config --libs tq37)
  pc_libdir=$(env "${pc_path[@]}" pkg-config --variable=libdir tq37)
  # shellcheck disable=SC2086  # the flags are words
  if cc "${cflags[@]}" $pc_cflags "$host_source/host.c" $pc_libs -o "$work/pc-host" \
       >"$work/pc-host.log" 2>&1; then
    local library_path=()
    [ -z "$prefix" ] || library_path=(LD_LIBRARY_PATH="$pc_libdir")
    run_host "pkg-config host (pkg-config --cflags --libs tq37)" "$version" "$work/pc-host" \
      "${library_path[@]}"
  else
    report 1 "pkg-config host builds" "$(cat "$work/pc-host.log")"
  fi

  # Plain cc -I -L -ltq37, with an rpath to the prefix's lib.
  if cc "${cflags[@]}" "${cc_flags[@]}" "$host_source/host.c" -ltq37 -o "$work/cc-host" \
       >"$work/cc-host.log" 2>&1; then
    run_host "plain cc host (-I -L -ltq37)" "$version" "$work/cc-host"
  else
    report 1 "plain cc host builds" "$(cat "$work/cc-host.log")"
  fi
}
