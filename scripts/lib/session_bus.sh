# The configuration of a private D-Bus session bus: no X11 autolaunch, no
# machine-wide activation files (it lists no service directories), and a
# policy that lets test watchers see every message. Sourced, never run.

# session_bus_conf <socket path>: prints the configuration of a bus that
# listens on the Unix socket <socket path>.
session_bus_conf() {
  cat <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$1</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
}
