# Sourced by the scripts that change the system (packages, locales, caches under /var): as_root sets SUDO
# to what runs a command as root, or stops with what to do when this user cannot become root.
as_root() { # what: the change that needs root, for the message
    if [ "$(id -u)" -eq 0 ]; then
        SUDO=""
    elif command -v sudo >/dev/null 2>&1; then
        SUDO=sudo
    else
        echo "$(basename "$0"): $1 needs root, and sudo is not installed: run this script as root" >&2
        exit 1
    fi
}
