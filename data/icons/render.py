#!/usr/bin/python3
"""Renders the application icon's PNGs at the sizes of the hicolor theme
from icons/org.quorvane.Quorvane.svg, into icons/hicolor/NxN/apps/. Run
after a change to the SVG (needs python3-gi and gdk-pixbuf's SVG loader,
librsvg2-common) and commit what it writes:
    /usr/bin/python3 data/icons/render.py
"""
import os

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

SIZES = (16, 24, 32, 48, 64, 128, 256)
here = os.path.dirname(os.path.abspath(__file__))
source = os.path.join(here, "org.quorvane.Quorvane.svg")
for size in SIZES:
    folder = os.path.join(here, "hicolor", "%dx%d" % (size, size), "apps")
    os.makedirs(folder, exist_ok=True)
    pixbuf = GdkPixbuf.Pixbuf.new_from_file_at_size(source, size, size)
    # No time stamp or other text chunk: the same SVG gives the same bytes.
    pixbuf.savev(os.path.join(folder, "org.quorvane.Quorvane.png"), "png", ["compression"], ["9"])
    print(size, "x", size)
