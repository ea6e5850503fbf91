// Runs a command and sends it a signal the moment a file of a given name appears in a folder
// (made there, or renamed into it), or grows past a size: a kill placed at a moment of the
// command's own, never by timing. The whole-program tests use it to stop a collection while a
// given file is written.
//
//   e2e_kill_on_file <folder> <name> <bytes> <signal number> <command> [argument...]
//
// <name> is the file's name, or its beginning when it ends with '*'. With <bytes> 0 the signal
// goes when the file appears; otherwise when a write makes it longer than <bytes> (a file that
// existed before the command began counts too). The folder must exist.
// With <bytes> "pipe" the signal goes while the command writes the file, whatever the
// machine's load: the file (named whole) is made a pipe of one page before the command begins;
// once the command has written to it, its writes past that page wait for a reader that never
// comes, the signal goes, and the pipe is replaced by a file holding what the command wrote
// (what a signal in the middle of that write leaves on a disk). The file must be longer than a
// page.
// The command's output goes where this program's goes. Exit status: 0 when the signal was
// sent (after the command ended), 1 when the command ended before the file appeared, 2 on a
// usage or system error.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool matches(const std::string& name, const std::string& wanted) {
    if (!wanted.empty() && wanted.back() == '*') {
        return name.compare(0, wanted.size() - 1, wanted, 0, wanted.size() - 1) == 0;
    }
    return name == wanted;
}

// Whether the events in the buffer name the file, long enough.
bool named(const char* buffer, ssize_t length, const std::string& folder, const std::string& wanted, long long bytes) {
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && matches(event->name, wanted)) {
            struct stat status {};
            if (bytes == 0 ? (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0
                           : stat((folder + "/" + event->name).c_str(), &status) == 0 && status.st_size > bytes) {
                return true;
            }
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return false;
}

// Starts the command (its name and arguments, ending with a null); -1 when it cannot.
pid_t start(char** command) {
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
    } else if (child == 0) {
        execvp(command[0], command);
        std::perror("exec");
        _exit(127);
    }
    return child;
}

// Waits until `arrived` holds after `fd` is readable (0), the child ends first (1), or polling
// fails (2, the child killed).
template <typename Arrived>
int waitFor(int fd, pid_t child, Arrived arrived) {
    for (;;) {
        pollfd events{fd, POLLIN, 0};
        const int ready = poll(&events, 1, 50);
        if (ready > 0 && (events.revents & POLLIN) != 0 && arrived()) {
            return 0;
        }
        if (ready < 0 && errno != EINTR) {
            std::perror("poll");
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return 2;
        }
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            return 1;
        }
    }
}

// Runs the command with <folder>/<name> a pipe of one page, and signals it once it has written
// there; the pipe then becomes a file of what was written.
int signalWhileWriting(const std::string& path, int signalNumber, char** command) {
    if (mkfifo(path.c_str(), 0644) != 0) {
        std::perror("mkfifo");
        return 2;
    }
    // Opened before the command so that its open does not wait; never read until it is signalled.
    const int pipe = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (pipe < 0 || fcntl(pipe, F_SETPIPE_SZ, 4096) < 0) {
        std::perror("pipe");
        return 2;
    }
    const pid_t child = start(command);
    if (child < 0) {
        return 2;
    }
    const int waited = waitFor(pipe, child, [] { return true; });
    if (waited != 0) {
        unlink(path.c_str());
        return waited;
    }
    kill(child, signalNumber);
    waitpid(child, nullptr, 0);
    std::vector<char> written;
    char chunk[4096];
    for (ssize_t got; (got = read(pipe, chunk, sizeof(chunk))) > 0;) {
        written.insert(written.end(), chunk, chunk + got);
    }
    close(pipe);
    unlink(path.c_str());
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0 || write(file, written.data(), written.size()) != static_cast<ssize_t>(written.size())) {
        std::perror(path.c_str());
        return 2;
    }
    close(file);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s <folder> <name> <bytes> <signal number> <command> [argument...]\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const std::string wanted = argv[2];
    const long long bytes = std::atoll(argv[3]);
    const int signalNumber = std::atoi(argv[4]);
    if (std::string(argv[3]) == "pipe") {
        return signalWhileWriting(folder + "/" + wanted, signalNumber, argv + 5);
    }
    const int watcher = inotify_init1(IN_CLOEXEC);
    if (watcher < 0 || inotify_add_watch(watcher, argv[1], IN_CREATE | IN_MOVED_TO | IN_MODIFY) < 0) {
        std::perror("inotify");
        return 2;
    }
    const pid_t child = start(argv + 5);
    if (child < 0) {
        return 2;
    }
    alignas(inotify_event) char buffer[8192];
    const int waited = waitFor(watcher, child, [&] {
        const ssize_t length = read(watcher, buffer, sizeof(buffer));
        return length > 0 && named(buffer, length, folder, wanted, bytes);
    });
    if (waited == 0) {
        kill(child, signalNumber);
        waitpid(child, nullptr, 0);
    }
    return waited;
}
