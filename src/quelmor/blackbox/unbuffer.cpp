// unbuffer: the program a system command box puts in front of a command
// whose output must not be held back in a pipe.
//
//     unbuffer PROGRAM [ARGUMENT...]
//
// The command runs with a pseudo-terminal as its standard output, so that
// the C library (and Python, and most programs) writes its output line by
// line; this program copies what arrives there, byte for byte, to its own
// standard output, and ends as the command ended. No Python here: it runs
// between runsolver and the command, once per run.
//
// - PROGRAM is searched on PATH unless it holds a slash (execvp). The
//   arguments reach it unchanged, whatever bytes they hold.
// - The terminal is raw: no output processing (no "\n" made "\r\n"), so the
//   bytes come back unchanged.
// - The command's standard error goes to the terminal too when this
//   program's standard error is the file of its standard output (the box
//   merges them by default): both then arrive in the order written. Else it
//   stays where it was, and so does the standard input.
// - The command stays in this program's session, without a controlling
//   terminal, so that whoever ends the session's processes ends it too; it
//   gets a process group of its own, and the signals that ask a process to
//   end, sent to this program, are passed on to that group once.
// - After such a signal, once the command itself has ended, what is left of
//   its group (a shell's background jobs) is killed: it would hold the
//   terminal open, and this program with it.
// - Status: the command's exit status. A command killed by signal N kills
//   this program with the same signal (without a core file), so the caller
//   sees what it would have seen without this program; the shell's 128 + N
//   is the fallback if that signal does not end it.
//
// Why a program of our own rather than expect's unbuffer: that one exits 0
// for a command a signal killed, and its Tcl re-encodes every byte that is
// not UTF-8, in the arguments and in the output ("\xff" arrives as
// "\xc3\xbf").
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The signals passed on to the command's group.
constexpr int kPassedOn[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGABRT, SIGUSR1, SIGUSR2, SIGALRM};

volatile sig_atomic_t g_group = 0;      // the command's process group, once started
volatile sig_atomic_t g_passed_on = 0;  // a signal was passed on
int g_wake[2] = {-1, -1};               // wakes the copying loop: the command may have ended

void wake() {
    char byte = 0;
    (void)!write(g_wake[1], &byte, 1);
}

// The group number stays taken while any member lives, even once the
// command itself is reaped: a signal never reaches another process.
void pass_on(int signum) {
    int saved = errno;
    if (g_group > 0) {
        kill(-g_group, signum);
        g_passed_on = 1;
        wake();
    }
    errno = saved;
}

void child_changed(int) {
    int saved = errno;
    wake();
    errno = saved;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "unbuffer: %s: %s\n", what, std::strerror(errno));
    std::exit(126);
}

void install(int signum, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signum, &action, nullptr);
}

bool same_file(int a, int b) {
    struct stat sa {}, sb {};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Writes all of buf to fd; false once the reader is gone (the rest of the
// output is then read and dropped, so that the command is not blocked).
bool write_all(int fd, const char* buf, ssize_t n) {
    while (n > 0) {
        ssize_t w = write(fd, buf, size_t(n));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        buf += w;
        n -= w;
    }
    return true;
}

// Ends this program as the command ended.
[[noreturn]] void end_as(int status) {
    if (WIFEXITED(status)) std::exit(WEXITSTATUS(status));
    int signum = WTERMSIG(status);
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    signal(signum, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signum);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    raise(signum);
    _exit(128 + signum);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: unbuffer PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) fail("cannot open a pseudo-terminal");
    char name[256];
    if (ptsname_r(master, name, sizeof name) != 0) fail("cannot name the pseudo-terminal");
    int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) fail("cannot open the pseudo-terminal");
    struct termios mode {};
    if (tcgetattr(slave, &mode) == 0) {
        cfmakeraw(&mode);
        tcsetattr(slave, TCSANOW, &mode);
    }
    bool merged = same_file(STDOUT_FILENO, STDERR_FILENO);

    if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) fail("cannot make a pipe");
    // Blocked until the handlers know the command: a signal that comes
    // meanwhile is passed on once it is started.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    for (int s : kPassedOn) sigaddset(&blocked, s);
    sigaddset(&blocked, SIGCHLD);
    sigprocmask(SIG_BLOCK, &blocked, &previous);

    pid_t child = fork();
    if (child < 0) fail("cannot start the command");
    if (child == 0) {
        setpgid(0, 0);
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        if (dup2(slave, STDOUT_FILENO) < 0 || (merged && dup2(slave, STDERR_FILENO) < 0)) _exit(126);
        execvp(argv[1], argv + 1);
        int error = errno;
        std::fprintf(stderr, "unbuffer: cannot run %s: %s\n", argv[1], std::strerror(error));
        _exit(error == ENOENT ? 127 : 126);
    }
    setpgid(child, child);  // also here: whichever of the two runs first
    close(slave);
    g_group = child;
    for (int s : kPassedOn) install(s, pass_on);
    install(SIGCHLD, child_changed);
    signal(SIGPIPE, SIG_IGN);
    sigprocmask(SIG_SETMASK, &previous, nullptr);

    // Copies until no one holds the terminal any more (EIO on Linux, end of
    // file elsewhere).
    bool reader = true, ended = false;
    int status = 0;
    char buf[65536];
    for (;;) {
        struct pollfd fds[2] = {{master, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            fail("cannot wait for the command");
        }
        if (fds[1].revents) {
            while (read(g_wake[0], buf, sizeof buf) > 0) {
            }
            if (!ended && waitpid(child, &status, WNOHANG) == child) ended = true;
            // Asked to end, and the command has: the rest of its group
            // would keep the terminal open.
            if (ended && g_passed_on) kill(-child, SIGKILL);
        }
        if (fds[0].revents) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (reader) reader = write_all(STDOUT_FILENO, buf, n);
        }
    }
    close(master);
    while (!ended) {
        if (waitpid(child, &status, 0) == child) ended = true;
        else if (errno != EINTR) fail("cannot wait for the command");
    }
    end_as(status);
}
