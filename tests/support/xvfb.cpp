// xvfb.cpp — see xvfb.h.
#include "xvfb.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program.
extern char **environ;

namespace {

// Looks the program up in PATH and returns its pid, or -1 if it could not be started. With
// ownGroup the child leads a new process group whose id is its own pid, which lets Run signal the
// whole group.
pid_t Xvfb_Spawn(const std::vector<std::string> &args, const posix_spawn_file_actions_t *actions,
                 bool ownGroup = false)
{
    std::vector<char *> argv;
    // The pointers borrow from args, which outlives the call; the list must end in a null pointer.
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid = -1;
    // posix_spawnp returns an error number rather than setting errno, so any nonzero result is a
    // failure.
    int failed = posix_spawnp(&pid, argv[0], actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    return failed ? -1 : pid;
}

// Asks with SIGTERM, looks 200 times at 10 ms intervals (about 2 seconds), then kills. Either way
// the child is reaped and the pid becomes -1, so a second call does nothing.
void Xvfb_End(pid_t *pid)
{
    // Also keeps kill away from 0 and negative pids, which address whole groups of processes.
    if (*pid <= 0)
        return;
    kill(*pid, SIGTERM);
    for (int i = 0; i < 200; i++) {
        if (waitpid(*pid, nullptr, WNOHANG) == *pid) {
            *pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(*pid, SIGKILL);
    waitpid(*pid, nullptr, 0);
    *pid = -1;
}

} // namespace

// With -displayfd the server picks a free display number itself and writes it to that descriptor
// when it is ready, so reading the number also serves as the wait for start-up. On failure
// whatever was started is ended again.
bool XvfbServer::Start(int width, int height, bool withCompositor)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The write end becomes descriptor 3 of the server (dup2 clears close-on-exec).
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    // Neither standard stream stays tied to ours: a pipe we read must not be held
    // open by the server.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // For example 1280 and 720 give "1280x720x24", a depth of 24 bits.
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    server = Xvfb_Spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "+extension",
                         "Composite", "-noreset"},
                        &actions);
    posix_spawn_file_actions_destroy(&actions);
    // Our copy of the write end must go, or a server that dies early would not show up as end of
    // file below.
    close(fds[1]);
    std::string number;
    struct pollfd pfd = {fds[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Reads one character at a time up to the newline: '9', '9', '\n' give "99" and the display
    // ":99". The 100 ms polls let the 10 second deadline be checked; a failed spawn skips the
    // loop.
    while (server > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(&pfd, 1, 100) <= 0)
            continue;
        char c;
        ssize_t n = read(fds[0], &c, 1);
        if (n <= 0 || c == '\n')
            break;
        number += c;
    }
    close(fds[0]);
    if (number.empty()) {
        Stop();
        return false;
    }
    display = ":" + number;
    // The compositor is only launched, not waited for, so it may not have painted yet when Start
    // returns.
    if (withCompositor) {
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        compositor = Xvfb_Spawn({"xcompmgr", "-n", "-d", display}, &quiet);
        posix_spawn_file_actions_destroy(&quiet);
        // A server without the requested compositor counts as a failure, so the server is ended
        // too.
        if (compositor <= 0) {
            Stop();
            return false;
        }
    }
    return true;
}

// The compositor is a client of the server, so it goes first.
void XvfbServer::Stop()
{
    Xvfb_End(&compositor);
    Xvfb_End(&server);
}

// Changes the environment of the whole process, replacing any DISPLAY already set; children
// started later inherit it.
void XvfbServer::Export() const
{
    setenv("DISPLAY", display.c_str(), 1);
    unsetenv("QUENBRY_DISPLAY");
}

// Returns the exit code of the command, or -1 if it could not be started, overran its time or was
// ended by a signal. Only standard output is collected, and out receives what was read even after
// a failure.
int XvfbServer::Run(const std::string &command, std::string *out, int timeoutMs) const
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // In a process group of its own, so that a command line of several programs
    // that overruns its time is ended whole.
    std::string full = "DISPLAY=" + display + "; export DISPLAY; " + command;
    pid_t pid = Xvfb_Spawn({"/bin/sh", "-c", full}, &actions, true);
    posix_spawn_file_actions_destroy(&actions);
    // While we held the write end, the read below would not reach end of file.
    close(fds[1]);
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    struct pollfd pfd = {fds[0], POLLIN, 0};
    int status = -1;
    bool ended = false;
    while (pid > 0) {
        // Worked out again each round, so timeoutMs limits the whole reading and not each wait for
        // output.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        if (poll(&pfd, 1, static_cast<int>(left.count())) > 0) {
            char buffer[65536];
            ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, static_cast<size_t>(n));
                continue;
            }
            ended = true;  // end of output: the command is finishing
            break;
        }
    }
    close(fds[0]);
    if (pid > 0) {
        if (ended) {
            // Output can end slightly before the process does, so it gets up to 500 looks 10 ms
            // apart, about 5 seconds beyond timeoutMs.
            for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Only 0 means still running. If the loop above has already reaped the child, this
            // call fails with -1 and leaves status as the loop stored it.
            if (waitpid(pid, &status, WNOHANG) == 0)
                ended = false;
        }
        if (!ended) {
            // The negative pid signals the whole group, so programs started by the shell end with
            // it.
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            status = -1;
        } else {
            // An exit with code 3 gives 3; death by a signal gives -1.
            status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
    }
    if (out)
        *out = text;
    return status;
}

// Gives 3 bytes per pixel, red first, row by row from the top, or an empty vector on failure. A 64
// by 48 area at 10, 20 becomes "64x48+10+20".
std::vector<uint8_t> XvfbServer::Grab(int x, int y, int width, int height) const
{
    std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
                       std::to_string(y);
    std::string rgb;
    // import reads what the compositor painted; xwd -root reads the windows' own
    // pixels here, unblended and not always in stacking order.
    if (Run("/usr/bin/import -window root -crop " + crop + " -depth 8 rgb:-", &rgb, 10000) != 0)
        return {};
    // Checks that the full area came back: 64 by 48 must give 9216 bytes. An area reaching past
    // the screen edge is cropped shorter and so refused.
    if (rgb.size() != static_cast<size_t>(width * height * 3))
        return {};
    return std::vector<uint8_t>(rgb.begin(), rgb.end());
}

namespace {

// Through Xlib from Python (no X client on this system sets a root pixmap and its
// property): the pixmap is made, named in the property first (the compositor reads
// the property when the clearing exposes the root), then made the background.
const char RootColourScript[] = R"(import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
P, U, L, I = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long, ctypes.c_int
x.XOpenDisplay.restype = P
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultScreen.argtypes = [P]
x.XRootWindow.restype = U
x.XRootWindow.argtypes = [P, I]
x.XDefaultDepth.argtypes = [P, I]
x.XCreatePixmap.restype = U
x.XCreatePixmap.argtypes = [P, U, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint]
x.XCreateGC.restype = P
x.XCreateGC.argtypes = [P, U, U, P]
x.XSetForeground.argtypes = [P, P, U]
x.XFillRectangle.argtypes = [P, U, P, I, I, ctypes.c_uint, ctypes.c_uint]
x.XInternAtom.restype = U
x.XInternAtom.argtypes = [P, ctypes.c_char_p, I]
x.XChangeProperty.argtypes = [P, U, U, U, I, I, P, I]
x.XSetWindowBackgroundPixmap.argtypes = [P, U, U]
x.XClearWindow.argtypes = [P, U]
x.XSetCloseDownMode.argtypes = [P, I]
x.XCloseDisplay.argtypes = [P]
d = x.XOpenDisplay(None)
if not d:
    sys.exit(2)
screen = x.XDefaultScreen(d)
root = x.XRootWindow(d, screen)
pixmap = x.XCreatePixmap(d, root, 1, 1, x.XDefaultDepth(d, screen))
gc = x.XCreateGC(d, pixmap, 0, None)
x.XSetForeground(d, gc, int(sys.argv[1], 16))
x.XFillRectangle(d, pixmap, gc, 0, 0, 1, 1)
value = U(pixmap)
x.XChangeProperty(d, root, x.XInternAtom(d, b"_XROOTPMAP_ID", 0), 20, 32, 0, ctypes.byref(value), 1)  # XA_PIXMAP
x.XSetWindowBackgroundPixmap(d, root, pixmap)
x.XClearWindow(d, root)
x.XSetCloseDownMode(d, 1)  # RetainPermanent
x.XCloseDisplay(d)
)";

} // namespace

// True only if the script exits with 0; it exits with 2 when it cannot open the display.
bool XvfbServer::SetRootColour(uint32_t rgb) const
{
    char colour[16];
    // The top byte is masked off and zeros are padded, so 0xFF becomes "0000ff", which the script
    // reads as hexadecimal.
    snprintf(colour, sizeof colour, "%06x", rgb & 0xFFFFFFu);
    // The dash makes Python read the script from standard input and leaves the colour as its first
    // argument. The quoted EOF keeps the shell from expanding anything inside the script.
    return Run(std::string("/usr/bin/python3 - ") + colour + " <<'EOF'\n" + RootColourScript + "EOF\n") == 0;
}
