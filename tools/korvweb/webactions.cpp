// webactions.cpp - running korvctl for an action (see webactions.h).
#include "webactions.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "closers.h"

// The process's own environment, handed unchanged to each program RunProgram starts.
extern char** environ;

std::string KorvctlBeside(const std::string& fallback) {
    char program[PATH_MAX];
    // readlink does not end the path with a null byte, so one byte of the buffer is kept back for
    // the terminator written below; a failed or empty read falls back.
    ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    if (length > 0) {
        program[length] = '\0';
        std::string path(program);
        const size_t slash = path.rfind('/');
        // With no slash in the path, rfind gives npos and npos + 1 wraps to 0, so the result is
        // the bare name korvctl.
        const std::string beside = path.substr(0, slash + 1) + "korvctl";
        if (access(beside.c_str(), X_OK) == 0) return beside;
    }
    return fallback;
}

namespace {

// Reads both pipes until each reaches its end.
void Collect(int outFd, int errFd, std::string& out, std::string& err) {
    struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* into[2] = {&out, &err};
    int openPipes = 2;
    char buffer[4096];
    while (openPipes > 0) {
        // Blocks until some pipe has data or has hung up; an interrupted wait is retried, and any
        // other failure keeps what was read so far.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR are read too, so a closed pipe yields its read of 0 and is
            // dropped; poll skips the fd of -1 that a dropped pipe leaves.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                fds[i].fd = -1;
                --openPipes;
                continue;
            }
            into[i]->append(buffer, static_cast<size_t>(got));
        }
    }
}

}  // namespace

ActionResult RunProgram(const std::string& program, const std::vector<std::string>& args) {
    ActionResult result;
    int outPipe[2], errPipe[2];
    // O_CLOEXEC keeps the pipe ends out of the child except the copies the file actions place on
    // its standard output and error.
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        result.err = std::string("cannot make a pipe: ") + strerror(errno);
        return result;
    }
    FdCloser outRead(outPipe[0]), outWrite(outPipe[1]);
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        result.err = std::string("cannot make a pipe: ") + strerror(errno);
        return result;
    }
    FdCloser errRead(errPipe[0]), errWrite(errPipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads /dev/null as standard input; the pipes' write ends become its standard
    // output and error.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    // posix_spawn returns its error number instead of setting errno, hence strerror(spawned); with
    // no PATH search, program must be a path.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        result.err = "cannot run " + program + ": " + strerror(spawned);
        return result;
    }
    // Only the child keeps the writing ends, so the reads end when it does.
    close(outWrite.fd);
    outWrite.fd = -1;
    close(errWrite.fd);
    errWrite.fd = -1;
    // Both pipes are drained before waiting, so a child that fills a pipe's buffer is never left
    // blocked while this waits for it to exit.
    Collect(outRead.fd, errRead.fd, result.out, result.err);
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // A child ended by a signal leaves exitCode at -1.
    if (waited == pid && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}
