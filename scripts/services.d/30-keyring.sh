# An unlocked gnome-keyring (Secret Service only) on the private session bus
# of 20-dbus.sh, with its keyring files under the private XDG_DATA_HOME.
# Exports TESSARINE_TEST_KEYRING=1 once org.freedesktop.secrets answers.

if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  # A throw-away password, read once from a file so that the daemon itself
  # (not a shell around it) is the process that is kept and stopped.
  printf '%s' "tessarine-test-$$" >"$SERVICE_DIR/keyring-password"
  chmod 600 "$SERVICE_DIR/keyring-password"
  service_start keyring bash -c \
    'exec gnome-keyring-daemon --foreground --unlock --components=secrets <"$1"' \
    _ "$SERVICE_DIR/keyring-password"
  keyring_ready() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus \
      /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
      string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
  }
  wait_until "the keyring" keyring_ready
  export TESSARINE_TEST_KEYRING=1
else
  log "no session bus: the keyring is not started"
fi
