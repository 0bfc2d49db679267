/*
 * Writes the theme variant property on a window through Qt's own xcb connection, and returns false
 * when Qt is not running on X11 or an atom cannot be obtained.
 */
#include "host/title_bar.h"

#include <QGuiApplication>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace pevra {

namespace {

xcb_atom_t internAtom(xcb_connection_t *connection, const char *name) {
    const auto cookie = xcb_intern_atom(connection, 0, quint16(std::strlen(name)), name);
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

} // namespace

bool setDarkTitleBar(QWidget *window, bool dark) {
    if (!window) return false;
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return false;
    xcb_connection_t *connection = x11->connection();
    // Static, so the server round trip is made on the first call only; a failed lookup is kept for
    // later calls too.
    static const xcb_atom_t variant = internAtom(connection, "_GTK_THEME_VARIANT");
    static const xcb_atom_t utf8 = internAtom(connection, "UTF8_STRING");
    if (variant == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE) return false;
    const char *value = dark ? "dark" : "light";
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xcb_window_t(window->winId()), variant, utf8, 8,
                        quint32(std::strlen(value)), value);
    // xcb only queues the request, so without the flush it could wait in the buffer. True means it
    // was sent, not that the window manager followed it.
    xcb_flush(connection);
    return true;
}

} // namespace pevra
