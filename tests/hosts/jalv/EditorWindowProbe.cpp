// What the jalv and Audacity tests do to and read from the X server, one step per run:
//
//   kestro-editor-probe editor TITLE          waits for the top-level window
//       TITLE and the plug-in's editor window inside it; prints the editor's
//       id, position on the screen and size, then the same of TITLE
//   kestro-editor-probe pixel ID X Y          the colour at a point of the
//       editor's 960 x 640 canvas, scaled to the window: "R G B"
//   kestro-editor-probe click ID X Y          a left click there (XTest)
//   kestro-editor-probe settle ID             waits until the editor has drawn
//       nothing for a second (fails if it never stops)
//   kestro-editor-probe frames ID SECONDS     the damage reports on the
//       editor's window in that time: the frames it drew, at least
//   kestro-editor-probe close TITLE           asks the top-level window to
//       close, as its close button does (WM_DELETE_WINDOW)
//   kestro-editor-probe gone TITLE            waits until no top-level window
//       TITLE is shown (fails after 10 s)
//
// The editor window is the descendant of the host's window whose class names
// the plug-in (DPF names it "<brand>-<plug-in name>").

#include "FrameWatch.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr float kCanvasWidth = 960.0f, kCanvasHeight = 640.0f;
constexpr const char* kEditorClass = "Tarvane";

void pause(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::vector<Window> childrenOf(Display* display, Window window)
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    std::vector<Window> list;
    if (XQueryTree(display, window, &root, &parent, &children, &count) && children != nullptr)
        list.assign(children, children + count);
    if (children != nullptr)
        XFree(children);
    return list;
}

std::string nameOf(Display* display, Window window)
{
    std::string name;
    XTextProperty property{};
    if (XGetWMName(display, window, &property) && property.value != nullptr)
    {
        name.assign(reinterpret_cast<const char*>(property.value), property.nitems);
        XFree(property.value);
    }
    return name;
}

bool classNames(Display* display, Window window, const char* part)
{
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint))
        return false;
    const bool found = (hint.res_name != nullptr && std::strstr(hint.res_name, part) != nullptr)
                       || (hint.res_class != nullptr && std::strstr(hint.res_class, part) != nullptr);
    XFree(hint.res_name);
    XFree(hint.res_class);
    return found;
}

bool viewable(Display* display, Window window)
{
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

Window topLevelNamed(Display* display, const char* title)
{
    for (Window window : childrenOf(display, DefaultRootWindow(display)))
        if (nameOf(display, window) == title)
            return window;
    return 0;
}

Window editorInside(Display* display, Window window)
{
    for (Window child : childrenOf(display, window))
    {
        if (classNames(display, child, kEditorClass) && viewable(display, child))
            return child;
        if (const Window inner = editorInside(display, child))
            return inner;
    }
    return 0;
}

struct Geometry {
    int x = 0, y = 0;  // on the screen
    unsigned width = 0, height = 0;
};

Geometry geometryOf(Display* display, Window window)
{
    Geometry g;
    Window root = 0, child = 0;
    int x = 0, y = 0;
    unsigned border = 0, depth = 0;
    XGetGeometry(display, window, &root, &x, &y, &g.width, &g.height, &border, &depth);
    XTranslateCoordinates(display, window, root, 0, 0, &g.x, &g.y, &child);
    return g;
}

// A canvas point in the window's pixels.
void toWindow(const Geometry& g, float canvasX, float canvasY, int& x, int& y)
{
    x = static_cast<int>(std::lround(canvasX * g.width / kCanvasWidth));
    y = static_cast<int>(std::lround(canvasY * g.height / kCanvasHeight));
}

Window parseWindow(const char* text)
{
    return static_cast<Window>(std::strtoul(text, nullptr, 0));
}

int usage()
{
    std::fprintf(stderr,
                 "usage: kestro-editor-probe editor TITLE | pixel ID X Y | click ID X Y | settle ID"
                 " | frames ID SECONDS | close TITLE | gone TITLE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return usage();
    const std::string command = argv[1];

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
    {
        std::fprintf(stderr, "kestro-editor-probe: cannot open the X display\n");
        return 1;
    }
    // a window that goes away while it is looked at is an X error: report it
    // as the step failing rather than letting Xlib end the program
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });

    int status = 0;
    if (command == "editor")
    {
        // the host needs a moment to start and embed the editor: up to 60 s
        Window top = 0, editor = 0;
        for (int attempt = 0; attempt < 600 && editor == 0; ++attempt)
        {
            top = topLevelNamed(display, argv[2]);
            editor = top != 0 ? editorInside(display, top) : 0;
            if (editor == 0)
                pause(100);
        }
        if (editor == 0)
        {
            std::fprintf(stderr, "kestro-editor-probe: no %s window with the editor in it\n", argv[2]);
            status = 1;
        }
        else
        {
            const Geometry g = geometryOf(display, editor);
            const Geometry t = geometryOf(display, top);
            std::printf("0x%lx %d %d %u %u 0x%lx %d %d %u %u\n", editor, g.x, g.y, g.width, g.height, top, t.x, t.y,
                        t.width, t.height);
        }
    }
    else if (command == "pixel" && argc == 5)
    {
        const Window window = parseWindow(argv[2]);
        const Geometry g = geometryOf(display, window);
        int x = 0, y = 0;
        toWindow(g, std::strtof(argv[3], nullptr), std::strtof(argv[4], nullptr), x, y);
        XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr)
        {
            std::fprintf(stderr, "kestro-editor-probe: cannot read the window\n");
            status = 1;
        }
        else
        {
            const unsigned long p = XGetPixel(image, 0, 0);
            XDestroyImage(image);
            std::printf("%lu %lu %lu\n", (p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff);
        }
    }
    else if (command == "click" && argc == 5)
    {
        const Geometry g = geometryOf(display, parseWindow(argv[2]));
        int x = 0, y = 0;
        toWindow(g, std::strtof(argv[3], nullptr), std::strtof(argv[4], nullptr), x, y);
        XTestFakeMotionEvent(display, -1, g.x + x, g.y + y, CurrentTime);
        XSync(display, False);
        pause(100);
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XSync(display, False);
        pause(50);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        XSync(display, False);
    }
    else if (command == "settle")
    {
        FrameWatch watch(display, parseWindow(argv[2]));
        status = 1;
        for (int second = 0; second < 60 && watch.ready(); ++second)
        {
            watch.drawn();
            pause(1000);
            if (watch.drawn() == 0)
            {
                status = 0;
                break;
            }
        }
        if (status != 0)
            std::fprintf(stderr, "kestro-editor-probe: the editor kept drawing for a minute\n");
    }
    else if (command == "frames" && argc == 4)
    {
        FrameWatch watch(display, parseWindow(argv[2]));
        if (!watch.ready())
        {
            std::fprintf(stderr, "kestro-editor-probe: no DAMAGE extension in the X server\n");
            status = 1;
        }
        else
        {
            watch.drawn();
            int total = 0;
            for (int tenth = std::atoi(argv[3]) * 10; tenth > 0; --tenth)
            {
                pause(100);
                total += watch.drawn();
            }
            std::printf("%d\n", total);
        }
    }
    else if (command == "close")
    {
        const Window top = topLevelNamed(display, argv[2]);
        if (top == 0)
        {
            std::fprintf(stderr, "kestro-editor-probe: no %s window\n", argv[2]);
            status = 1;
        }
        else
        {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = top;
            event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(display, top, False, NoEventMask, &event);
            XSync(display, False);
        }
    }
    else if (command == "gone")
    {
        status = 1;
        for (int attempt = 0; attempt < 100 && status != 0; ++attempt)
        {
            const Window top = topLevelNamed(display, argv[2]);
            if (top == 0 || !viewable(display, top))
                status = 0;
            else
                pause(100);
        }
        if (status != 0)
            std::fprintf(stderr, "kestro-editor-probe: the %s window is still shown\n", argv[2]);
    }
    else
    {
        status = usage();
    }

    XCloseDisplay(display);
    return status;
}
