# The two steps that prepare a machine for the service, shared by
# scripts/install (which sources this file) and the Debian package (whose
# postinst carries a copy of it, pasted in by scripts/package).
# Plain POSIX sh: maintainer scripts run under /bin/sh.

# The system user that runs the server; its home is the data directory,
# which is made by the caller (or by systemd's StateDirectory=), never here.
mirabend_add_user() {
  if getent passwd mirabend >/dev/null 2>&1; then
    echo "= user mirabend exists"
    return 0
  fi
  useradd --system --user-group --home-dir /var/lib/mirabend --no-create-home \
    --shell /usr/sbin/nologin --comment "Mirabend server" mirabend
}

# mirabend_write_key FILE: FILE gets MIRABEND_JWT_SECRET=<64 hex digits> from
# /dev/urandom, owned by root (when run as root) with mode 0600. An existing
# FILE is kept as it is, so tokens stay valid across upgrades and reinstalls.
mirabend_write_key() {
  if [ -e "$1" ]; then
    echo "= $1 exists; its key is kept"
    return 0
  fi
  mkdir -p "$(dirname "$1")"
  # The new file is readable by no one else from its first byte on, and
  # appears under its name only when complete.
  (
    umask 077
    printf 'MIRABEND_JWT_SECRET=%s\n' "$(head -c 32 /dev/urandom | od -An -v -tx1 | tr -d ' \n')" >"$1.new"
  )
  if [ "$(id -u)" -eq 0 ]; then
    chown root:root "$1.new"
  fi
  chmod 0600 "$1.new"
  mv -f "$1.new" "$1"
  echo "+ wrote $1 with a fresh key (mode 0600)"
}
