/*
 * Keeps one running copy per user and display. claim() takes a non-blocking exclusive flock on
 * instance-<key>.lock and hands the open lock file to a SocketClaim, whose constructor replaces
 * any old socket file and binds a listening Unix socket, keeping any setup error for serve() to
 * rethrow. serve() makes a wake pipe and starts a thread that accepts one connection at a time,
 * checks the peer's uid, reads "show\n" within a second, runs the handler and answers "ok\n". The
 * destructor wakes and joins that thread, then removes the socket file while the lock is still
 * held.
 */
#include "platform/linux/system/instance_lock.h"

#include "common/error.h"
#include "common/files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

namespace quillora::platform::posix {
namespace fs = std::filesystem;

namespace {

// The exact bytes a client must send; anything else, including a request cut short by the deadline
// or the length limit, is dropped without an answer.
constexpr std::string_view show_request = "show\n";
constexpr std::string_view show_answer = "ok\n";
// A connection gets this long to send its request, so no client can hold the
// listener.
constexpr int request_limit_ms = 1000;

// Owns one descriptor, -1 meaning none; declaring the move operations leaves copying deleted, so
// each descriptor has exactly one owner that closes it.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            // Closes a descriptor already held so it is not leaked; the self-move check above
            // keeps a descriptor from closing itself.
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// The path and its terminating NUL must both fit in sun_path, so a path exactly as long as
// sun_path is rejected too.
sockaddr_un socket_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path)
        throw std::runtime_error("the socket path " + text + " is too long");
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Reads up to `limit` bytes, until a newline, the end of the stream or the
// deadline, whichever comes first.
std::string read_line(int fd, std::size_t limit, std::chrono::steady_clock::time_point deadline) {
    std::string text;
    while (text.size() < limit && (text.empty() || text.back() != '\n')) {
        // Recomputed each round, so retries after EINTR never stretch the total wait past the
        // deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // Zero means the deadline passed; either way the bytes read so far are returned.
        if (ready <= 0) break;
        char buffer[16];
        // Never asks for more than the limit, so with a limit of 5 a peer sending "showx\n" yields
        // "showx", which then fails the comparison.
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, limit - text.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed its end.
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// The holder's side: the lock held by its open file, and the listening socket.
class SocketClaim : public InstanceClaim {
public:
    SocketClaim(Fd lock, fs::path socket_path) : lock_(std::move(lock)), socket_path_(std::move(socket_path)) {
        try {
            const sockaddr_un address = socket_address(socket_path_);
            // Holding the lock, any socket file here is a crashed copy's.
            if (::unlink(socket_path_.c_str()) != 0 && errno != ENOENT) common::throw_errno();
            Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (listener.get() < 0) common::throw_errno();
            if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                common::throw_errno();
            // Set right after bind, so the destructor removes the file even if listen() below
            // fails.
            bound_ = true;
            // With a backlog of 8, a full queue makes a non-blocking client's connect fail with
            // EAGAIN, which ask_to_show reads as nobody listening.
            if (::listen(listener.get(), 8) != 0) common::throw_errno();
            listener_ = std::move(listener);
        } catch (...) {
            // Kept rather than thrown, so the claim, and with it the lock, still exists; serve()
            // reports the error.
            listen_error_ = std::current_exception();
        }
    }

    ~SocketClaim() override {
        // The thread only exists once serve() succeeded, so the wake pipe is open here.
        if (thread_.joinable()) {
            // Any byte on the pipe ends the listening loop.
            const char stop = 0;
            while (::write(wake_write_.get(), &stop, 1) < 0 && errno == EINTR) {
            }
            thread_.join();
        }
        // Closed only after the join, so the thread never polls a closed descriptor.
        listener_.reset();
        // Before the lock goes, so a socket file never outlives its claim.
        if (bound_) ::unlink(socket_path_.c_str());
    }

    void serve(std::function<void()> on_show) override {
        if (listen_error_) {
            try {
                std::rethrow_exception(listen_error_);
            } catch (...) {
                common::rethrow_with_context("could not listen on " + socket_path_.string());
            }
        }
        // Made here rather than in the constructor, so only a claim that serves owns the pipe.
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) common::throw_errno();
        wake_read_ = Fd(ends[0]);
        wake_write_ = Fd(ends[1]);
        // The thread captures this; the destructor joins it before any member it uses is
        // destroyed.
        thread_ = std::thread([this, on_show = std::move(on_show)] { listen(on_show); });
    }

private:
    void listen(const std::function<void()>& on_show) {
        for (;;) {
            pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
            // Any poll error other than EINTR ends the thread quietly; the claim keeps its lock.
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before accepting, so a stop request wins even when a connection is waiting.
            if (fds[1].revents != 0) return;
            Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (peer.get() < 0) {
                // Out of descriptors or a connection gone before accepting:
                // try again a little later rather than spin.
                if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            // Each connection holds the thread for at most request_limit_ms plus the handler's
            // run; peer closes the connection on leaving the loop body.
            answer(peer.get(), on_show);
        }
    }

    static void answer(int peer, const std::function<void()>& on_show) {
        // Only our own user may ask; the folder's mode keeps others out too.
        ucred credentials{};
        socklen_t size = sizeof credentials;
        // A short credentials structure counts as a refusal, like a different uid.
        if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials ||
            credentials.uid != ::geteuid())
            return;
        const std::string request = read_line(peer, show_request.size(),
                                              std::chrono::steady_clock::now() +
                                                  std::chrono::milliseconds(request_limit_ms));
        if (request != show_request) return;
        try {
            on_show();
        } catch (...) {
            // A failing handler must not end the listener; the asker still
            // gets its answer, since its request was taken.
        }
        ::send(peer, show_answer.data(), show_answer.size(), MSG_NOSIGNAL);
    }

    // Declared first so it is destroyed last, after the destructor body has removed the socket
    // file; closing it releases the flock.
    Fd lock_;
    fs::path socket_path_;
    Fd listener_;
    bool bound_ = false;
    std::exception_ptr listen_error_;
    Fd wake_read_, wake_write_;
    std::thread thread_;
};

}  // namespace

// For example "unix:0.1" loses ".1" after the last colon, then "unix" (colon at index 4) goes,
// giving ":0"; "localhost:10.0" gives "localhost:10".
std::string display_key(const char* display) {
    if (!display || !*display) return "none";
    std::string name = display;
    if (const auto colon = name.rfind(':'); colon != std::string::npos) {
        if (const auto dot = name.find('.', colon); dot != std::string::npos) name.erase(dot);
        if (colon == 4 && name.starts_with("unix")) name.erase(0, 4);
    }
    std::string key;
    for (const unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
            c == '_' || c == '-') {
            key += static_cast<char>(c);
        } else {
            char escaped[4];
            // A byte such as '/' (0x2F) becomes "%2F", and '%' itself becomes "%25"; the four-byte
            // buffer holds three characters and the NUL.
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            key += escaped;
        }
    }
    return key;
}

InstanceLock::InstanceLock(std::string app_id)
    : folder([app_id = std::move(app_id)] {
          return common::runtime_folder(app_id, std::getenv("XDG_RUNTIME_DIR"), ::geteuid());
      }),
      key(display_key(std::getenv("DISPLAY"))) {}

std::unique_ptr<InstanceClaim> InstanceLock::claim() {
    const fs::path dir = folder();
    const fs::path lock_path = dir / ("instance-" + key + ".lock");
    // O_NOFOLLOW refuses a symbolic link at the lock path; the 0600 mode applies only when the
    // file is created.
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    try {
        if (lock.get() < 0) common::throw_errno();
        int taken;
        // LOCK_NB makes a lock already held fail at once with EWOULDBLOCK instead of waiting.
        while ((taken = ::flock(lock.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (taken != 0) {
            // Another copy holds the lock; the file descriptor closes on return.
            if (errno == EWOULDBLOCK) return nullptr;
            common::throw_errno();
        }
    } catch (...) {
        // Also catches the failed open above, so both carry the lock path as context.
        common::rethrow_with_context("cannot lock " + lock_path.string());
    }
    // The lock is held exactly as long as the returned claim lives.
    return std::make_unique<SocketClaim>(std::move(lock), dir / ("instance-" + key + ".sock"));
}

bool InstanceLock::ask_to_show() {
    const sockaddr_un address = socket_address(folder() / ("instance-" + key + ".sock"));
    // Non-blocking so a full listen queue fails connect with EAGAIN instead of waiting; read_line
    // polls before each receive.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) common::throw_errno();
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // No socket yet or any more, or its queue is full: nobody takes requests.
        if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN) return false;
        common::throw_errno();
    }
    // A short or failed send counts as a request never delivered.
    if (::send(fd.get(), show_request.data(), show_request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(show_request.size()))
        return false;
    const auto deadline = std::chrono::steady_clock::now() + answer_limit;
    const std::string answer = read_line(fd.get(), show_answer.size(), deadline);
    if (answer == show_answer) return true;
    // Unanswered in time: the holder is busy starting and will read the
    // request once it listens. Closed without an answer: it is ending.
    return std::chrono::steady_clock::now() >= deadline;
}

}  // namespace quillora::platform::posix
