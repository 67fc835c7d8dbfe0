#include "platform/linux/shell/software_gl.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <glib.h>

#include <array>
#include <string_view>

namespace quillora::platform::gtk {

namespace {

// Whether the space-separated `list` holds `name` as a whole word.
bool has_extension(const char* list, std::string_view name) {
    if (!list) return false;
    std::string_view rest(list);
    while (!rest.empty()) {
        const auto end = rest.find(' ');
        if (rest.substr(0, end) == name) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

// Mesa's names for the drivers that draw on the processor.
bool is_software_driver(std::string_view name) {
    constexpr std::array<std::string_view, 5> software{"swrast", "kms_swrast", "llvmpipe", "softpipe", "swr"};
    for (std::string_view s : software) {
        if (name == s) return true;
    }
    return false;
}

// The display WebKit's process asks for, tried in WebKit's order: Mesa hands
// the same display back for the same native display, already initialised.
EGLDisplay x11_egl_display(_XDisplay* display) {
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    EGLDisplay egl = EGL_NO_DISPLAY;
    if (has_extension(client, "EGL_KHR_platform_base"))
        egl = eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, display, nullptr);
    if (egl == EGL_NO_DISPLAY && has_extension(client, "EGL_EXT_platform_base")) {
        auto get = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (get) egl = get(EGL_PLATFORM_X11_KHR, display, nullptr);
    }
    if (egl == EGL_NO_DISPLAY) egl = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(display));
    return egl;
}

}  // namespace

bool draws_gl_in_software(_XDisplay* display) {
    EGLDisplay egl = x11_egl_display(display);
    EGLint major = 0, minor = 0;
    if (egl == EGL_NO_DISPLAY || !eglInitialize(egl, &major, &minor)) return true;

    // The device, where the driver offers it (Mesa and others).
    if (has_extension(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_EXT_device_query")) {
        auto query_display =
            reinterpret_cast<PFNEGLQUERYDISPLAYATTRIBEXTPROC>(eglGetProcAddress("eglQueryDisplayAttribEXT"));
        auto query_device =
            reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
        EGLAttrib device = 0;
        if (query_display && query_device && query_display(egl, EGL_DEVICE_EXT, &device) && device &&
            has_extension(query_device(reinterpret_cast<EGLDeviceEXT>(device), EGL_EXTENSIONS),
                          "EGL_MESA_device_software"))
            return true;
    }
    // Mesa's driver name also tells a software driver behind a real device
    // (kms_swrast on a virtual machine's display adapter without 3D).
    if (has_extension(eglQueryString(egl, EGL_EXTENSIONS), "EGL_MESA_query_driver")) {
        auto driver_name =
            reinterpret_cast<PFNEGLGETDISPLAYDRIVERNAMEPROC>(eglGetProcAddress("eglGetDisplayDriverName"));
        const char* name = driver_name ? driver_name(egl) : nullptr;
        if (name && is_software_driver(name)) return true;
    }
    return false;
}

void composite_lightly_in_software() {
    // Mesa's software driver hands every frame to a thread per processor:
    // for the small frames of a page like the overlay, waking and joining
    // them costs several times the drawing itself, and they take every
    // processor from the on-device speech engine, which works just while the
    // overlay shows. The compositing thread then draws alone.
    g_setenv("LP_NUM_THREADS", "0", FALSE);
    // Skia paints what changed in a layer (a level meter's bars, a glow)
    // through that same OpenGL, at several times the cost of painting it
    // on the processor, which it then does.
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

}  // namespace quillora::platform::gtk
