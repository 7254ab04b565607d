// xvfb.h — a virtual X server for tests and benchmarks: Xvfb started with
// -displayfd (so parallel runs never clash on a display number), optionally with
// the xcompmgr compositor, and helpers to run X clients (xdotool, xprop, xwininfo,
// import) against it. Each process is ended by its own pid.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct XvfbServer {
    std::string display;   // ":N"
    pid_t server = -1;
    pid_t compositor = -1;
    // Starts Xvfb with a width x height x 24 screen (Composite on, so 32-bit ARGB
    // visuals exist), then xcompmgr -n when compositor is set. Bounded: false when
    // the server did not report its display within 10 s.
    bool Start(int width = 640, int height = 480, bool withCompositor = true);
    // Ends the compositor, then the server, each by pid, and reaps them.
    void Stop();
    ~XvfbServer() { Stop(); }
    // Sets DISPLAY of this process to the server (and unsets QUENBRY_DISPLAY).
    void Export() const;
    // Runs a shell command with DISPLAY set, up to timeoutMs; its standard output in
    // *out. The exit status, or -1 when it had to be killed.
    int Run(const std::string &command, std::string *out = nullptr, int timeoutMs = 5000) const;
    // Fills the root window with one colour (0xRRGGBB) the way a wallpaper setter
    // does: a solid pixmap as the root's background and in _XROOTPMAP_ID, which the
    // compositor paints under the windows (without that property it paints grey).
    // The pixmap outlives the setting client. True when set.
    bool SetRootColour(uint32_t rgb) const;
    // The screen's rectangle (x, y, width x height) as R, G, B bytes, top-down, read
    // with ImageMagick's import (what the compositor painted). Empty on failure.
    std::vector<uint8_t> Grab(int x, int y, int width, int height) const;
};
