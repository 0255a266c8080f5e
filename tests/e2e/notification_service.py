#!/usr/bin/env python3
# A stand-in for the desktop's notification service on the session bus, for
# end-to-end tests: it owns org.freedesktop.Notifications, answers Notify,
# GetCapabilities, GetServerInformation and CloseNotification as a
# notification daemon does, and prints one JSON line per Notify it receives
# (after a line {"ready": true} once the name is owned). With --hang it never
# answers Notify, as a hung daemon (the caller waits for D-Bus's 25 s timeout).
# Nothing here is part of the product.
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


def say(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


class Notifications(dbus.service.Object):
    def __init__(self, bus, hang):
        super().__init__(bus, PATH)
        self.next_id = 1
        self.hang = hang
        self.unanswered = []

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout, reply, error):
        nid = self.next_id
        self.next_id += 1
        urgency = hints.get("urgency")
        say({"app_name": str(app_name), "icon": str(app_icon), "summary": str(summary), "body": str(body),
             "urgency": int(urgency) if urgency is not None else None, "id": nid})
        if self.hang:
            self.unanswered.append(reply)
        else:
            reply(dbus.UInt32(nid))

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return dbus.Array(["body"], signature="s")

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("varnholt-test-notifications", "varnholt", "1", "1.2")

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    service = Notifications(bus, "--hang" in sys.argv[1:])
    say({"ready": True})
    loop = GLib.MainLoop()
    try:
        loop.run()
    finally:
        del service, name


if __name__ == "__main__":
    main()
