#!/usr/bin/python3
# A stand-in for systemd-resolved's manager object on a test bus: it owns
# org.freedesktop.resolve1, prints every call it gets, one a line, and answers it.
import sys
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.resolve1.Manager">
<method name="SetLinkDNS"><arg type="i" direction="in"/><arg type="a(iay)" direction="in"/></method>
<method name="SetLinkDomains"><arg type="i" direction="in"/><arg type="a(sb)" direction="in"/></method>
<method name="SetLinkDefaultRoute"><arg type="i" direction="in"/><arg type="b" direction="in"/></method>
<method name="RevertLink"><arg type="i" direction="in"/></method>
</interface></node>"""

def call(conn, sender, path, iface, method, params, invocation):
    args = params.unpack()
    if method == "SetLinkDNS":
        args = (args[0], [".".join(str(b) for b in a) for _, a in args[1]])
    print(method, *args, flush=True)
    invocation.return_value(None)

def acquired(conn, name):
    print("owned", flush=True)

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
node = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object("/org/freedesktop/resolve1", node.interfaces[0], call, None, None)
Gio.bus_own_name_on_connection(bus, "org.freedesktop.resolve1", 0, acquired, None)
GLib.MainLoop().run()
