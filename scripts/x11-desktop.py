#!/usr/bin/env python3
"""A coloured desktop for an X display, and a picture of it as a compositor shows it.

    scripts/x11-desktop.py wallpaper :5      striped background a compositor can draw
    scripts/x11-desktop.py grab :5 out.png   what the compositor shows, as PNG

A compositor draws the finished screen into the Composite overlay window; a capture of the root
window instead shows translucent windows as black. The wallpaper is set as the root pixmap
(_XROOTPMAP_ID), which compositors read; a plain root colour is not seen by them.
Uses only libX11 and libXcomposite.
"""
import ctypes
import ctypes.util
import struct
import sys
import zlib


class XImage(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
        ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
        ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
        ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
        ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
    ]


def png(width, height, rgb_rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + row for row in rgb_rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def load():
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    xcomp = ctypes.CDLL(ctypes.util.find_library("Xcomposite") or "libXcomposite.so.1")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XDisplayWidth.argtypes = x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XGetImage.restype = ctypes.POINTER(XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    xcomp.XCompositeGetOverlayWindow.restype = ctypes.c_ulong
    xcomp.XCompositeGetOverlayWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xcomp.XCompositeReleaseOverlayWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XCreatePixmap.restype = ctypes.c_ulong
    x11.XCreatePixmap.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint]
    x11.XCreateGC.restype = ctypes.c_void_p
    x11.XCreateGC.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p]
    x11.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
    x11.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                   ctypes.c_uint, ctypes.c_uint]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                    ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    x11.XSetWindowBackgroundPixmap.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    x11.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XSetCloseDownMode.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XDefaultDepth.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x11, xcomp


def open_display(x11, name):
    dpy = x11.XOpenDisplay(name.encode())
    if not dpy:
        sys.exit(f"cannot open display {name}")
    return dpy


def wallpaper(name):
    x11, _ = load()
    dpy = open_display(x11, name)
    root = x11.XDefaultRootWindow(dpy)
    width, height = x11.XDisplayWidth(dpy, 0), x11.XDisplayHeight(dpy, 0)
    pixmap = x11.XCreatePixmap(dpy, root, width, height, x11.XDefaultDepth(dpy, 0))
    gc = x11.XCreateGC(dpy, pixmap, 0, None)
    x11.XSetForeground(dpy, gc, 0x2F7D6D)
    x11.XFillRectangle(dpy, pixmap, gc, 0, 0, width, height)
    # Warm vertical bands, so what shows through a translucent window is plain to see.
    x11.XSetForeground(dpy, gc, 0xE8A33D)
    for x in range(0, width, 160):
        x11.XFillRectangle(dpy, pixmap, gc, x, 0, 60, height)
    ids = (ctypes.c_ulong * 1)(pixmap)
    for atom in (b"_XROOTPMAP_ID", b"ESETROOT_PMAP_ID"):
        x11.XChangeProperty(dpy, root, x11.XInternAtom(dpy, atom, 0), 20, 32, 0, ids, 1)  # XA_PIXMAP, replace
    x11.XSetWindowBackgroundPixmap(dpy, root, pixmap)
    x11.XClearWindow(dpy, root)
    x11.XSetCloseDownMode(dpy, 1)  # RetainPermanent: the pixmap outlives this program
    x11.XCloseDisplay(dpy)


def grab(name, out):
    x11, xcomp = load()
    dpy = open_display(x11, name)
    root = x11.XDefaultRootWindow(dpy)
    width, height = x11.XDisplayWidth(dpy, 0), x11.XDisplayHeight(dpy, 0)
    overlay = xcomp.XCompositeGetOverlayWindow(dpy, root)
    image = x11.XGetImage(dpy, overlay, 0, 0, width, height, 0xFFFFFFFF, 2)  # ZPixmap
    if not image:
        sys.exit("cannot read the overlay window")
    img = image.contents
    if img.bits_per_pixel != 32:
        sys.exit(f"unsupported pixel size {img.bits_per_pixel}")
    data = ctypes.string_at(img.data, img.bytes_per_line * img.height)
    rows = []
    for y in range(img.height):
        line = data[y * img.bytes_per_line: y * img.bytes_per_line + img.width * 4]
        # Little-endian BGRX to RGB.
        rgb = bytearray(img.width * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
        rows.append(bytes(rgb))
    with open(out, "wb") as f:
        f.write(png(img.width, img.height, rows))
    xcomp.XCompositeReleaseOverlayWindow(dpy, root)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "wallpaper":
        wallpaper(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "grab":
        grab(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
