# Installs the Debian packages named as arguments that are not installed yet.
# Sourced by the run, test and bench commands.
#
#   need_packages LOG PACKAGE...
#
# apt's own output goes to LOG; one line tells each step, and the end of the
# log is shown only when apt fails.

need_packages() {
    local log=$1
    shift
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    local as_root=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null; then
            echo "These Debian packages are missing: ${missing[*]}" >&2
            echo "Install them as root (apt-get install ${missing[*]}), or install sudo, then run this again." >&2
            exit 1
        fi
        as_root=(sudo)
    fi
    mkdir -p "$(dirname "$log")"
    # The log as the user finds it from the top of the repository.
    local shown=${log#"${root:-$PWD}"/}
    : >"$log"
    echo "Updating the package lists (log: $shown)"
    apt_step "$log" "${as_root[@]}" apt-get update
    # What apt would install: the packages named and those they need.
    local count
    count=$(env LC_ALL=C apt-get install -s --no-install-recommends "${missing[@]}" 2>>"$log" | grep -c '^Inst ' || true)
    echo "Installing $count Debian packages for ${missing[*]} (log: $shown)"
    apt_step "$log" "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y --no-install-recommends "${missing[@]}"
}

# Runs one apt command with its output appended to LOG; on a failure, shows
# the end of the log and stops.
apt_step() {
    local log=$1
    shift
    if ! "$@" >>"$log" 2>&1; then
        echo "apt failed; the end of $log:" >&2
        tail -n 20 "$log" >&2
        exit 1
    fi
}

# What building the programs needs.
BUILD_PACKAGES=(g++ make cmake pkg-config libx11-dev liballegro5-dev liballegro-image5-dev)
# A virtual X server with software OpenGL, for machines without a display.
XVFB_PACKAGES=(xvfb libgl1-mesa-dri)
# What the test harness and the benchmark build on: two window managers (a
# stacking one and a tiling one, with a font for its title bars), XTest keys,
# DAMAGE reports, PNG pictures and GoogleTest.
HARNESS_PACKAGES=(openbox i3-wm fonts-dejavu-core libgtest-dev libxtst-dev libxdamage-dev libpng-dev zlib1g-dev libstb-dev)
