/*
 * Talks to the X server over the connection Qt already holds, which remains Qt's and must not be
 * closed here. The public functions start from display() and give up when it has nothing to offer.
 * Those that need an answer block until the server replies, and a failed request shows as a null
 * reply.
 */
#include "host/platform/linux/X11Desktop.h"

#include <QByteArray>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace qn::host::x11 {

namespace {

// xcb replies are allocated with malloc, so they need free() and not delete.
struct FreeReply {
    void operator()(void *reply) const { std::free(reply); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeReply>;

struct Display {
    xcb_connection_t *connection = nullptr;
    int screen = 0;
};

std::optional<Display> display() {
    const auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return std::nullopt;
    // Qt keeps the default screen's number only in the display name; ":0.1" means screen 1.
    int screen = 0;
    const QByteArray name = qgetenv("DISPLAY");
    // The dot counts only after the last colon: "host.lan:0" has none there and stays at screen 0.
    if (const int dot = name.lastIndexOf('.'); dot > name.lastIndexOf(':')) screen = name.mid(dot + 1).toInt();
    return Display{x11->connection(), screen};
}

const xcb_screen_t *rootScreen(const Display &d) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(d.connection));
    for (int i = 0; it.rem && i < d.screen; ++i) xcb_screen_next(&it);
    // A screen number beyond the server's list exhausts the iterator and gives null.
    return it.rem ? it.data : nullptr;
}

} // namespace

std::optional<bool> buttonDown() {
    const auto d = display();
    if (!d) return std::nullopt;
    const xcb_screen_t *root = rootScreen(*d);
    if (!root) return std::nullopt;
    const Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(d->connection, xcb_query_pointer(d->connection, root->root), nullptr));
    if (!reply) return std::nullopt;
    // Only the first three buttons count, so turning the wheel, which X reports as further
    // buttons, does not.
    return (reply->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3)) != 0;
}

std::optional<bool> compositing() {
    const auto d = display();
    if (!d) return std::nullopt;
    // A compositing manager owns the selection _NET_WM_CM_S<screen> (EWMH).
    const QByteArray atomName = "_NET_WM_CM_S" + QByteArray::number(d->screen);
    // The 0 asks the server to create the atom if it does not exist yet, so the owner query below
    // gets a valid atom even where no compositor ever ran.
    const Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
        d->connection, xcb_intern_atom(d->connection, 0, atomName.size(), atomName.constData()), nullptr));
    if (!atom) return std::nullopt;
    const Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        d->connection, xcb_get_selection_owner(d->connection, atom->atom), nullptr));
    if (!owner) return std::nullopt;
    return owner->owner != XCB_NONE;
}

void setBackground(unsigned long window, unsigned rgb) {
    const auto d = display();
    if (!d || !window) return;
    const auto id = static_cast<xcb_window_t>(window);
    const Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(d->connection, xcb_get_geometry(d->connection, id), nullptr));
    if (!geometry) return;
    // On a 32-bit (ARGB) visual the pixel carries alpha too: make it opaque.
    const uint32_t pixel = (rgb & 0xFFFFFF) | (geometry->depth == 32 ? 0xFF000000u : 0u);
    xcb_change_window_attributes(d->connection, id, XCB_CW_BACK_PIXEL, &pixel);
    // xcb buffers requests and no reply is awaited here, so without the flush the change could sit
    // unsent.
    xcb_flush(d->connection);
}

} // namespace qn::host::x11
