// kestro-x-driver: what a person would do at a host's windows, done through
// the X server (XTest), for the host tests under Xvfb.
//
//   kestro-x-driver window TITLE [SECONDS]
//       waits (default 20 s) for a viewable window whose title contains TITLE
//       and prints "window ID X Y WIDTH HEIGHT" (root coordinates); exits 1
//       when none shows up
//   kestro-x-driver gone TITLE [SECONDS]
//       waits until no viewable window's title contains TITLE
//   kestro-x-driver find-colour TITLE R G B TOLERANCE X0 Y0 X1 Y1
//       the first pixel, row by row, inside the rectangle (window coordinates,
//       X1 and Y1 excluded) of that window whose channels are all within
//       TOLERANCE of R G B; prints "at X Y" in root coordinates, exits 1 when
//       there is none
//   kestro-x-driver pixel X Y
//       prints the colour at a root position as "R G B"
//   kestro-x-driver click X Y
//   kestro-x-driver double-click X Y
//       moves the pointer there and clicks (twice) the left button
//   kestro-x-driver key TITLE KEYS
//       gives the keyboard to that window and types KEYS, a combination such
//       as ctrl+s or space (modifiers ctrl, shift, alt; then one key name as
//       X knows it)
//   kestro-x-driver windows
//       lists the viewable windows with a title, for finding one's way
//
// There is no window manager under Xvfb: a window's position is where its
// program put it, and the keyboard goes where this program sends it.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Found {
    Window window = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
    std::string title;
};

std::string titleOf(Display* display, Window window)
{
    XTextProperty property;
    std::string title;
    if (XGetWMName(display, window, &property) && property.value != nullptr)
    {
        title.assign(reinterpret_cast<const char*>(property.value), property.nitems);
        XFree(property.value);
    }
    return title;
}

// Every viewable window with a title, depth first from the root.
void collect(Display* display, Window window, std::vector<Found>& found)
{
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes))
        return;
    if (window != DefaultRootWindow(display) && attributes.map_state != IsViewable)
        return;
    const std::string title = titleOf(display, window);
    if (!title.empty())
    {
        Found entry;
        entry.window = window;
        entry.width = static_cast<unsigned>(attributes.width);
        entry.height = static_cast<unsigned>(attributes.height);
        Window child;
        XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &entry.x, &entry.y, &child);
        entry.title = title;
        found.push_back(entry);
    }
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count))
    {
        for (unsigned i = 0; i < count; ++i)
            collect(display, children[i], found);
        if (children != nullptr)
            XFree(children);
    }
}

bool findWindow(Display* display, const std::string& text, Found& result)
{
    std::vector<Found> found;
    collect(display, DefaultRootWindow(display), found);
    for (const Found& entry : found)
        if (entry.title.find(text) != std::string::npos && entry.width > 1 && entry.height > 1)
        {
            result = entry;
            return true;
        }
    return false;
}

bool waitFor(double seconds, const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true)
    {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

unsigned long pixelAt(Display* display, Window window, int x, int y)
{
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr)
        return ~0ul;
    const unsigned long value = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return value;
}

int channel(unsigned long pixel, int shift) { return static_cast<int>((pixel >> shift) & 0xff); }

void pause(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

int usage()
{
    std::fprintf(stderr,
                 "usage: kestro-x-driver window|gone TITLE [SECONDS]\n"
                 "       kestro-x-driver find-colour TITLE R G B TOLERANCE X0 Y0 X1 Y1\n"
                 "       kestro-x-driver pixel X Y | click X Y | double-click X Y | key TITLE KEYS | windows\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const std::string command = argv[1];

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
    {
        std::fprintf(stderr, "kestro-x-driver: cannot open the display\n");
        return 2;
    }
    int eventBase, errorBase, major, minor;
    if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor))
    {
        std::fprintf(stderr, "kestro-x-driver: the X server has no XTest extension\n");
        return 2;
    }
    const Window root = DefaultRootWindow(display);
    int status = 0;

    if (command == "windows" && argc == 2)
    {
        std::vector<Found> found;
        collect(display, root, found);
        for (const Found& entry : found)
            std::printf("0x%lx %d %d %u %u %s\n", entry.window, entry.x, entry.y, entry.width, entry.height,
                        entry.title.c_str());
    }
    else if ((command == "window" || command == "gone") && (argc == 3 || argc == 4))
    {
        const double seconds = argc == 4 ? std::atof(argv[3]) : 20.0;
        Found entry;
        if (command == "window")
        {
            if (waitFor(seconds, [&] { return findWindow(display, argv[2], entry); }))
                std::printf("window 0x%lx %d %d %u %u\n", entry.window, entry.x, entry.y, entry.width, entry.height);
            else
                status = 1;
        }
        else if (!waitFor(seconds, [&] { return !findWindow(display, argv[2], entry); }))
            status = 1;
    }
    else if (command == "find-colour" && argc == 11)
    {
        Found entry;
        if (!findWindow(display, argv[2], entry))
        {
            std::fprintf(stderr, "kestro-x-driver: no window titled '%s'\n", argv[2]);
            XCloseDisplay(display);
            return 1;
        }
        const int r = std::atoi(argv[3]), g = std::atoi(argv[4]), b = std::atoi(argv[5]);
        const int tolerance = std::atoi(argv[6]);
        int x0 = std::atoi(argv[7]), y0 = std::atoi(argv[8]), x1 = std::atoi(argv[9]), y1 = std::atoi(argv[10]);
        x1 = std::min(x1, static_cast<int>(entry.width));
        y1 = std::min(y1, static_cast<int>(entry.height));
        status = 1;
        if (x0 < x1 && y0 < y1)
        {
            XImage* image = XGetImage(display, entry.window, x0, y0, static_cast<unsigned>(x1 - x0),
                                      static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
            for (int y = 0; image != nullptr && status != 0 && y < y1 - y0; ++y)
                for (int x = 0; x < x1 - x0; ++x)
                {
                    const unsigned long p = XGetPixel(image, x, y);
                    if (std::abs(channel(p, 16) - r) <= tolerance && std::abs(channel(p, 8) - g) <= tolerance
                        && std::abs(channel(p, 0) - b) <= tolerance)
                    {
                        std::printf("at %d %d\n", entry.x + x0 + x, entry.y + y0 + y);
                        status = 0;
                        break;
                    }
                }
            if (image != nullptr)
                XDestroyImage(image);
        }
    }
    else if (command == "pixel" && argc == 4)
    {
        const unsigned long p = pixelAt(display, root, std::atoi(argv[2]), std::atoi(argv[3]));
        std::printf("%d %d %d\n", channel(p, 16), channel(p, 8), channel(p, 0));
    }
    else if ((command == "click" || command == "double-click") && argc == 4)
    {
        XTestFakeMotionEvent(display, -1, std::atoi(argv[2]), std::atoi(argv[3]), CurrentTime);
        XSync(display, False);
        pause(150);
        for (int click = 0; click < (command == "click" ? 1 : 2); ++click)
        {
            XTestFakeButtonEvent(display, 1, True, CurrentTime);
            XSync(display, False);
            pause(30);
            XTestFakeButtonEvent(display, 1, False, CurrentTime);
            XSync(display, False);
            pause(60);
        }
    }
    else if (command == "key" && argc == 4)
    {
        Found entry;
        if (!findWindow(display, argv[2], entry))
        {
            std::fprintf(stderr, "kestro-x-driver: no window titled '%s'\n", argv[2]);
            XCloseDisplay(display);
            return 1;
        }
        // the keyboard to that window, and the pointer over it (where the
        // keyboard goes when nobody set the focus)
        XRaiseWindow(display, entry.window);
        XSetInputFocus(display, entry.window, RevertToPointerRoot, CurrentTime);
        XTestFakeMotionEvent(display, -1, entry.x + static_cast<int>(entry.width) / 2, entry.y + 5, CurrentTime);
        XSync(display, False);
        pause(300);

        std::vector<KeyCode> keys;
        std::string combination = argv[3];
        size_t start = 0;
        while (start <= combination.size())
        {
            const size_t end = combination.find('+', start);
            std::string name = combination.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (name == "ctrl")
                name = "Control_L";
            else if (name == "shift")
                name = "Shift_L";
            else if (name == "alt")
                name = "Alt_L";
            const KeySym symbol = XStringToKeysym(name.c_str());
            const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
            if (code == 0)
            {
                std::fprintf(stderr, "kestro-x-driver: no key '%s'\n", name.c_str());
                XCloseDisplay(display);
                return 2;
            }
            keys.push_back(code);
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        for (KeyCode code : keys)
        {
            XTestFakeKeyEvent(display, code, True, CurrentTime);
            XSync(display, False);
            pause(30);
        }
        for (auto it = keys.rbegin(); it != keys.rend(); ++it)
        {
            XTestFakeKeyEvent(display, *it, False, CurrentTime);
            XSync(display, False);
            pause(30);
        }
    }
    else
    {
        XCloseDisplay(display);
        return usage();
    }

    XSync(display, False);
    XCloseDisplay(display);
    return status;
}
