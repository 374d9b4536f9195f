// topscreen.cpp - the full screen of korvctl top: the terminal in the view's mode, a frame drawn
// every second and on a resize, q to quit, and the terminal restored on every way out (q, an
// interrupt, a suspension).
//
// Plain ANSI sequences that every terminal emulator in use understands (alternate screen, cursor
// home, clear to end of line), the size from TIOCGWINSZ: the view needs nothing more.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ctlutil.h"
#include "top.h"

namespace {

int g_topSignalPipe = -1;

void TopSignal(int sig) {
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(sig);
    if (write(g_topSignalPipe, &byte, 1) < 0) {
        // The pipe is full: a wake-up is already pending.
    }
    errno = saved;
}

// The terminal in the view's mode while it lives: keys unbuffered and not echoed, the alternate
// screen, no cursor; Leave (and the destructor) puts everything back as it was.
class TopTerminal {
public:
    bool Enter() {
        if (tcgetattr(STDIN_FILENO, &m_saved) != 0) return false;
        struct termios raw = m_saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return false;
        m_active = true;
        WriteAll(STDOUT_FILENO, "\033[?1049h\033[?25l");
        return true;
    }
    void Leave() {
        if (!m_active) return;
        m_active = false;
        WriteAll(STDOUT_FILENO, "\033[?25h\033[?1049l");
        tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
    }
    ~TopTerminal() { Leave(); }

private:
    struct termios m_saved {};
    bool m_active = false;
};

// A line cut to `width` columns, counting a UTF-8 sequence as one column and never splitting it.
std::string FitWidth(const std::string& line, size_t width) {
    size_t columns = 0, i = 0;
    while (i < line.size()) {
        if ((static_cast<unsigned char>(line[i]) & 0xc0) != 0x80) {
            if (columns == width) break;
            ++columns;
        }
        ++i;
    }
    return line.substr(0, i);
}

void DrawTop(const std::vector<std::string>& lines) {
    struct winsize size {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) {
        size.ws_row = 24;
        size.ws_col = 80;
    }
    size_t rows = size.ws_row, width = size.ws_col;
    std::string screen = "\033[H";
    for (size_t i = 0; i < rows && i < lines.size(); ++i) {
        std::string line = lines[i];
        if (i + 1 == rows && lines.size() > rows)
            line = "... " + std::to_string(lines.size() - rows + 1) + " more lines: enlarge the window or name fewer queues";
        screen += FitWidth(line, width) + "\033[K";
        if (i + 1 < rows && i + 1 < lines.size()) screen += "\r\n";   // no line feed on the last row: no scrolling
    }
    screen += "\033[J";
    WriteAll(STDOUT_FILENO, screen);
}

}  // namespace

int TopScreen(Context& ctx, const std::vector<QueueConfig>& queues) {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
        return Fail("top needs a terminal on standard input and output; use top --once or top --json");
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(std::string("top: ") + strerror(errno));
    FdCloser readEnd(fds[0]), writeEnd(fds[1]);
    g_topSignalPipe = fds[1];
    const int kSignals[] = {SIGWINCH, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT};
    struct sigaction action {};
    action.sa_handler = TopSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : kSignals) sigaction(sig, &action, nullptr);

    TopTerminal terminal;
    if (!terminal.Enter()) return Fail(std::string("top: cannot set up the terminal: ") + strerror(errno));
    std::vector<std::unique_ptr<TopJournal>> journals;
    auto draw = [&]() {
        int64_t now = NowMs();
        DrawTop(TopText(CollectTop(ctx, queues, &journals, now), now, "  (q quits)"));
    };
    draw();
    int64_t next = NowMs() + 1000;
    for (;;) {
        struct pollfd polled[2] = {{STDIN_FILENO, POLLIN, 0}, {fds[0], POLLIN, 0}};
        int64_t wait = std::max<int64_t>(0, next - NowMs());
        int n = poll(polled, 2, static_cast<int>(std::min<int64_t>(wait, 1000)));
        if (n < 0 && errno != EINTR) break;
        bool redraw = false;
        if (n > 0 && (polled[1].revents & POLLIN)) {
            unsigned char sig;
            while (read(fds[0], &sig, 1) == 1) {
                if (sig == SIGWINCH || sig == SIGCONT) {
                    redraw = true;
                } else if (sig == SIGTSTP) {
                    // Suspend with the terminal as the shell expects it; come back into the view.
                    terminal.Leave();
                    signal(SIGTSTP, SIG_DFL);
                    raise(SIGTSTP);
                    sigaction(SIGTSTP, &action, nullptr);
                    if (!terminal.Enter()) return Fail("top: cannot set up the terminal again");
                    redraw = true;
                } else {
                    // Interrupted: the terminal first, then die of the signal, as the caller expects.
                    terminal.Leave();
                    signal(sig, SIG_DFL);
                    raise(sig);
                    return kExitFailed;
                }
            }
        }
        if (n > 0 && (polled[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            char keys[64];
            ssize_t got = read(STDIN_FILENO, keys, sizeof keys);
            if (got <= 0 && !(got < 0 && (errno == EINTR || errno == EAGAIN))) break;   // the terminal is gone
            for (ssize_t k = 0; k < got; ++k) {
                if (keys[k] == 'q' || keys[k] == 'Q') return kExitOk;
                if (keys[k] == '\014') redraw = true;   // Ctrl-L
            }
        }
        if (NowMs() >= next) {
            redraw = true;
            next = NowMs() + 1000;
        }
        if (redraw) draw();
    }
    return kExitOk;
}
