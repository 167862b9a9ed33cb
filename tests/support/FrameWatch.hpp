// Counting what an X window draws, as the X server sees it: whatever an
// editor draws (through GL or otherwise) lands in its window, and the server
// reports the damage to any client that asks. Each report is taken back at
// once, so a later frame is reported again; the count is of reports, at
// least one for every batch of drawing the watch sees.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

class FrameWatch {
public:
    FrameWatch(Display* display, Window window) : display(display)
    {
        int errorBase = 0, major = 1, minor = 1;
        if (window == 0 || !XDamageQueryExtension(display, &eventBase, &errorBase)
            || !XDamageQueryVersion(display, &major, &minor))
            return;
        damage = XDamageCreate(display, window, XDamageReportNonEmpty);
        XSync(display, False);
    }
    FrameWatch(const FrameWatch&) = delete;
    FrameWatch& operator=(const FrameWatch&) = delete;
    ~FrameWatch()
    {
        // at once: the server frees it by itself with the window, and a
        // request left in the buffer until then would be an error
        if (damage != 0)
        {
            XDamageDestroy(display, damage);
            XSync(display, False);
        }
    }

    // Whether the server reports damage at all.
    bool ready() const { return damage != 0; }

    // The reports since the last call.
    int drawn()
    {
        XSync(display, False);
        int reports = 0;
        XEvent event;
        while (XCheckTypedEvent(display, eventBase + XDamageNotify, &event))
        {
            ++reports;
            XDamageSubtract(display, damage, None, None);
            XSync(display, False);
        }
        return reports;
    }

private:
    Display* display;
    int eventBase = 0;
    Damage damage = 0;
};
