#!/usr/bin/python3
"""A window manager that takes its time: it maps windows at once but carries out every move and
resize a client asks for only after a delay, as a busy desktop's manager does, then tells the
client the outcome. Run as  slow_wm.py <seconds>; prints READY once it manages the screen."""
import ctypes
import ctypes.util
import select
import sys
import time

MAP_REQUEST, CONFIGURE_REQUEST, CONFIGURE_NOTIFY = 20, 23, 22
SUBSTRUCTURE_REDIRECT, STRUCTURE_NOTIFY = 1 << 20, 1 << 17
CW_X, CW_Y, CW_WIDTH, CW_HEIGHT = 1, 2, 4, 8


class XAnyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p)]


class XMapRequestEvent(ctypes.Structure):
    _fields_ = XAnyEvent._fields_ + [("parent", ctypes.c_ulong), ("window", ctypes.c_ulong)]


class XConfigureRequestEvent(ctypes.Structure):
    _fields_ = XAnyEvent._fields_ + [
        ("parent", ctypes.c_ulong), ("window", ctypes.c_ulong), ("x", ctypes.c_int),
        ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
        ("border_width", ctypes.c_int), ("above", ctypes.c_ulong), ("detail", ctypes.c_int),
        ("value_mask", ctypes.c_ulong)]


class XConfigureEvent(ctypes.Structure):
    _fields_ = XAnyEvent._fields_ + [
        ("event", ctypes.c_ulong), ("window", ctypes.c_ulong), ("x", ctypes.c_int),
        ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
        ("border_width", ctypes.c_int), ("above", ctypes.c_ulong),
        ("override_redirect", ctypes.c_int)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xmaprequest", XMapRequestEvent),
                ("xconfigurerequest", XConfigureRequestEvent), ("xconfigure", XConfigureEvent),
                ("pad", ctypes.c_long * 24)]


class XWindowChanges(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int),
                ("sibling", ctypes.c_ulong), ("stack_mode", ctypes.c_int)]


x = ctypes.CDLL(ctypes.util.find_library("X11"))
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XPending.argtypes = [ctypes.c_void_p]
x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
x.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XConfigureWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint,
                               ctypes.POINTER(XWindowChanges)]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                         ctypes.POINTER(XEvent)]
x.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
x.XFlush.argtypes = [ctypes.c_void_p]
x.XConnectionNumber.argtypes = [ctypes.c_void_p]
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
x.XSetErrorHandler.argtypes = [ERROR_HANDLER]
# A window gone before its delayed change is carried out is no reason to stop.
keep_going = ERROR_HANDLER(lambda display, error: 0)
x.XSetErrorHandler(keep_going)


def geometry(display, window):
    root, gx, gy = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()
    width, height, border, depth = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
    ok = x.XGetGeometry(display, window, ctypes.byref(root), ctypes.byref(gx), ctypes.byref(gy),
                        ctypes.byref(width), ctypes.byref(height), ctypes.byref(border),
                        ctypes.byref(depth))
    return (gx.value, gy.value, width.value, height.value, border.value) if ok else None


def carry_out(display, request):
    changes = XWindowChanges(x=request.x, y=request.y, width=request.width, height=request.height,
                             border_width=request.border_width, sibling=request.above,
                             stack_mode=request.detail)
    mask = request.value_mask & (CW_X | CW_Y | CW_WIDTH | CW_HEIGHT)
    x.XConfigureWindow(display, request.window, mask, ctypes.byref(changes))
    now = geometry(display, request.window)
    if now is None:
        return
    # What the manager tells the client about the geometry it ended with.
    event = XEvent()
    event.xconfigure.type = CONFIGURE_NOTIFY
    event.xconfigure.event = event.xconfigure.window = request.window
    (event.xconfigure.x, event.xconfigure.y, event.xconfigure.width, event.xconfigure.height,
     event.xconfigure.border_width) = now
    x.XSendEvent(display, request.window, 0, STRUCTURE_NOTIFY, ctypes.byref(event))
    x.XFlush(display)


def main():
    delay = float(sys.argv[1])
    display = x.XOpenDisplay(None)
    x.XSelectInput(display, x.XDefaultRootWindow(display), SUBSTRUCTURE_REDIRECT)
    x.XSync(display, 0)
    print("READY", flush=True)
    waiting = []  # (due, request), in the order asked
    fd = x.XConnectionNumber(display)
    while True:
        while x.XPending(display):
            event = XEvent()
            x.XNextEvent(display, ctypes.byref(event))
            if event.type == MAP_REQUEST:
                x.XMapWindow(display, event.xmaprequest.window)
                x.XFlush(display)
            elif event.type == CONFIGURE_REQUEST:
                request = XConfigureRequestEvent.from_buffer_copy(event.xconfigurerequest)
                waiting.append((time.monotonic() + delay, request))
        while waiting and waiting[0][0] <= time.monotonic():
            carry_out(display, waiting.pop(0)[1])
        timeout = max(0.0, waiting[0][0] - time.monotonic()) if waiting else 0.5
        select.select([fd], [], [], timeout)


if __name__ == "__main__":
    main()
