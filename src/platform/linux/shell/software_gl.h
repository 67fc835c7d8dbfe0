#pragma once
// Whether OpenGL on an X display is drawn by the processor itself (Mesa's
// llvmpipe, softpipe, swrast) rather than by a graphics processor. WebKit
// composites the pages through OpenGL; drawn in software, that costs about a
// core for a few small moving bars, far more than painting them without
// compositing.

struct _XDisplay;

namespace quillora::platform::gtk {

// Asks EGL about `display` the way WebKit's own process does (the X11
// platform display, which the two then share, so the driver is loaded once
// and left initialised for WebKit): true when the device or Mesa's driver
// name says software, or when there is no EGL display for it at all. A driver
// that says neither (one not from Mesa) counts as a graphics processor, which
// keeps WebKit's default. Loop thread.
bool draws_gl_in_software(_XDisplay* display);

// Where OpenGL is drawn in software: sets up the web processes, which are yet
// to start and read their environment once, to composite a page that must be
// composited at the least cost. A value the user set is kept. Call before the
// first view, early in start-up: changing the environment is safe only while
// no other thread reads it.
void composite_lightly_in_software();

}  // namespace quillora::platform::gtk
