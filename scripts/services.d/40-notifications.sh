# The test notification server on the session bus: it records every
# notification and can click one (see testing/notify_server/server.py).
# Exports TESSARINE_NOTIFY_SERVER=1 once it owns org.freedesktop.Notifications.

service_start notifications /usr/bin/python3 "$ROOT/testing/notify_server/server.py"
wait_until "the notification server" sh -c 'gdbus call --session --dest org.freedesktop.DBus \
  --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner \
  org.freedesktop.Notifications | grep -q true'
export TESSARINE_NOTIFY_SERVER=1
