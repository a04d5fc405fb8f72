# A private D-Bus session bus (no X11 autolaunch, no machine-wide activation
# files: our own configuration lists no service directories).
# Exports DBUS_SESSION_BUS_ADDRESS.

source "$ROOT/scripts/lib/session_bus.sh"
session_bus_conf "$SERVICE_DIR/bus" >"$SERVICE_DIR/session-bus.conf"
service_start dbus dbus-daemon --nofork --config-file="$SERVICE_DIR/session-bus.conf"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$SERVICE_DIR/bus"
wait_until "the session bus" test -S "$SERVICE_DIR/bus"
