# Installs the Debian packages named as arguments that are not installed yet.
# Sourced by the run and test commands.

need_packages() {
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
    echo "Installing Debian packages: ${missing[*]}"
    "${as_root[@]}" apt-get update -qq
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# What building the programs needs.
BUILD_PACKAGES=(g++ make cmake pkg-config libx11-dev liballegro5-dev liballegro-image5-dev)
# A virtual X server with software OpenGL, for machines without a display.
XVFB_PACKAGES=(xvfb libgl1-mesa-dri)
# What the test harness and the benchmark build on: two window managers (a
# stacking one and a tiling one, with a font for its title bars), XTest keys, DAMAGE
# reports, PNG pictures and GoogleTest.
HARNESS_PACKAGES=(openbox i3-wm fonts-dejavu-core libgtest-dev libxtst-dev libxdamage-dev libpng-dev zlib1g-dev libstb-dev)
