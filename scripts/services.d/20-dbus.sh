# A private D-Bus session bus (no X11 autolaunch, no machine-wide activation
# files: our own configuration lists no service directories).
# Exports DBUS_SESSION_BUS_ADDRESS.

cat >"$SERVICE_DIR/session-bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$SERVICE_DIR/bus</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
service_start dbus dbus-daemon --nofork --config-file="$SERVICE_DIR/session-bus.conf"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$SERVICE_DIR/bus"
wait_until "the session bus" test -S "$SERVICE_DIR/bus"
