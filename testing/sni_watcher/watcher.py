#!/usr/bin/python3
"""A StatusNotifierWatcher for tests, on the session bus.

It owns org.kde.StatusNotifierWatcher, accepts item and host registrations
and reports the registered items as "<bus name><object path>", so a test can
read a tray item's properties and its dbusmenu without a desktop panel.

--lose-first N: the first N item registrations are answered but not kept
(printed as "lost <item>"), like a registration that never reached the
watcher, so that a test sees the program find its item missing.
"""
import argparse

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
IFACE = "org.kde.StatusNotifierWatcher"


class Watcher(dbus.service.Object):
    def __init__(self, bus, lose_first):
        super().__init__(bus, PATH)
        self.items = []
        self.to_lose = lose_first

    @dbus.service.method(IFACE, in_signature="s", out_signature="",
                         sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        item = sender + service if service.startswith("/") else service + "/StatusNotifierItem"
        if self.to_lose > 0:
            self.to_lose -= 1
            print("lost", item, flush=True)
            return
        if item not in self.items:
            self.items.append(item)
        self.StatusNotifierItemRegistered(item)
        print("registered", item, flush=True)

    @dbus.service.method(IFACE, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(IFACE, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lose-first", type=int, default=0)
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus, args.lose_first)
    name = dbus.service.BusName(NAME, bus)
    GLib.MainLoop().run()
    del watcher, name


if __name__ == "__main__":
    main()
