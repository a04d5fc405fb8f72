#!/usr/bin/python3
"""A notification server for tests, on the session bus.

It owns org.freedesktop.Notifications, records every notification it is
sent and answers like a desktop notification server. A test interface lets
tests read the records, click a notification (ActionInvoked from the owner of
the name, as clients require) and make the server stop answering until it
is told to answer again.
"""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
IFACE = "org.freedesktop.Notifications"
TEST_IFACE = "ru.kvartsel.tessarine.TestNotifications"


class Server(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.records = []
        self.next_id = 1
        self.silent = False
        self.unanswered = []

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Notify(self, app_name, replaces_id, icon, summary, body, actions,
               hints, timeout, reply, error):
        nid = self.next_id
        self.next_id += 1
        self.records.append({
            "id": nid,
            "app_name": str(app_name),
            "summary": str(summary),
            "body": str(body),
            "actions": [str(a) for a in actions],
            "hints": {str(k): str(v) for k, v in hints.items()
                      if isinstance(v, dbus.String)},
            "timeout": int(timeout),
        })
        if self.silent:
            # Not answered until the server speaks again, as if it hung.
            self.unanswered.append((reply, nid))
        else:
            reply(dbus.UInt32(nid))

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        self.NotificationClosed(nid, dbus.UInt32(3))

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body"]

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("test-notifications", "tests", "1.0", "1.2")

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, nid, action_key):
        pass

    @dbus.service.signal(IFACE, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass

    @dbus.service.method(TEST_IFACE, in_signature="", out_signature="s")
    def List(self):
        return json.dumps(self.records, ensure_ascii=False)

    @dbus.service.method(TEST_IFACE, in_signature="", out_signature="")
    def Clear(self):
        self.records = []

    @dbus.service.method(TEST_IFACE, in_signature="us", out_signature="")
    def Invoke(self, nid, action_key):
        self.ActionInvoked(dbus.UInt32(nid), action_key)
        self.NotificationClosed(dbus.UInt32(nid), dbus.UInt32(2))

    @dbus.service.method(TEST_IFACE, in_signature="b", out_signature="")
    def SetSilent(self, silent):
        self.silent = bool(silent)
        if not self.silent:
            for reply, nid in self.unanswered:
                reply(dbus.UInt32(nid))
            self.unanswered = []


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    server = Server(bus)
    print("serving", name.get_name(), file=sys.stderr, flush=True)
    GLib.MainLoop().run()
    del server


if __name__ == "__main__":
    main()
