// Installs replace the executable and end the process, so each runs in a
// forked child; the test looks at the exit status, the files and the program
// that was started. The child reports events and errors through a pipe.
#include "update_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace quillora::update {
namespace {

using test::Reply;

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_all(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

void send(int fd, const std::string& line) {
    for (std::size_t done = 0; done < line.size();) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Events of the child, one line each, written straight to the pipe so they
// survive the child's end.
class PipeEvents : public platform::EventSink {
public:
    explicit PipeEvents(int fd) : fd_(fd) {}
    void emit_to(std::string_view window, std::string_view event, std::string payload) override {
        send(fd_, std::string(window) + " " + std::string(event) + " " + payload + "\n");
    }
    void emit_all(std::string_view event, std::string payload) override { emit_to("*", event, std::move(payload)); }

private:
    int fd_;
};

struct ChildEnd {
    int exit_code = -1;  // -1 when the child did not exit normally
    std::string output;  // what it wrote to the pipe
};

// Runs `body(fd)` in a forked child. A failure is written as "error: {what}"
// and ends the child with 3; returning ends it with 4.
template <class F>
ChildEnd in_child(F&& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        try {
            body(fds[1]);
        } catch (const std::exception& e) {
            send(fds[1], std::string("error: ") + e.what());
            ::_exit(3);
        } catch (...) {
            ::_exit(5);
        }
        ::_exit(4);
    }
    ::close(fds[1]);
    ChildEnd end;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) end.output.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
    return end;
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

bool wait_for_file(const std::filesystem::path& p, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!std::filesystem::exists(p)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class Install : public test::UpdateFixture, public ::testing::WithParamInterface<Reply::Framing> {
protected:
    void SetUp() override {
        UpdateFixture::SetUp();
        write_all(config.options.executable, "old program");
        std::filesystem::permissions(config.options.executable, std::filesystem::perms(0755));
    }
    std::filesystem::path exe() const { return config.options.executable; }
};

TEST_P(Install, PendingReleaseReplacesTheExecutableStartsItAndEndsWithCodeZero) {
    const std::string program = read_all(QUILLORA_UPDATE_PROBE);
    ASSERT_GT(program.size(), 1000u);
    publish("0.2.5", program, Reply{.framing = GetParam(), .piece = 8192});
    ASSERT_TRUE(check_for_update(config, state));

    auto end = in_child([&](int fd) {
        PipeEvents events(fd);
        install_update(config, state, events, data_dir);
    });

    EXPECT_EQ(end.exit_code, 0);
    EXPECT_EQ(end.output, "");  // no announced total: no progress events
    EXPECT_EQ(read_all(exe()), program);
    EXPECT_EQ(static_cast<unsigned>(std::filesystem::status(exe()).permissions()) & 07777, 0755u);
    EXPECT_TRUE(std::filesystem::exists(data_dir / "updating"));
    EXPECT_EQ(server.count(manifest_path), 1u);  // the pending release was used as it was
    EXPECT_EQ(server.count(package_path), 1u);

    ASSERT_TRUE(wait_for_file(exe().string() + ".started", std::chrono::seconds(20)));
    EXPECT_EQ(read_all(exe().string() + ".started"), "args=0 session_leader=yes\n");
    EXPECT_EQ(names_in(exe().parent_path()), (std::set<std::string>{"quillora", "quillora.started"}));
}

INSTANTIATE_TEST_SUITE_P(WithoutAnnouncedTotal, Install,
                         ::testing::Values(Reply::Framing::chunked, Reply::Framing::chunked_zero),
                         [](const auto& info) {
                             return info.param == Reply::Framing::chunked ? std::string("NoContentLength")
                                                                          : std::string("ContentLengthZero");
                         });

using InstallFailure = Install;

TEST_F(InstallFailure, UnwritableFolderAnswersTheErrorAndKeepsTheOldProgram) {
    publish("0.2.5", "new program");
    std::filesystem::permissions(exe().parent_path(), std::filesystem::perms(0555));
    auto end = in_child([&](int) {
        // Permissions do not hold for root: act as nobody instead.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(6);
        install_update(config, state, events, {});
    });
    std::filesystem::permissions(exe().parent_path(), std::filesystem::perms(0755));

    EXPECT_EQ(end.exit_code, 3);
    EXPECT_EQ(end.output, "error: Couldn't install the update: Permission denied (os error 13)");
    EXPECT_EQ(read_all(exe()), "old program");
    EXPECT_EQ(names_in(exe().parent_path()), std::set<std::string>{"quillora"});
    EXPECT_EQ(server.count(package_path), 0u) << "nothing is downloaded that cannot be installed";
}

TEST_F(InstallFailure, ProgramThatCannotStartAnswersTheErrorAndKeepsRunning) {
    publish("0.2.5", "not a program");
    auto end = in_child([&](int fd) {
        try {
            install_update(config, state, events, {});
        } catch (const UpdateError& e) {
            send(fd, std::string("error: ") + e.what());
        }
        send(fd, "\nstill running");
    });
    EXPECT_EQ(end.exit_code, 4);
    EXPECT_EQ(end.output, "error: Couldn't install the update: Exec format error (os error 8)\nstill running");
    EXPECT_EQ(names_in(exe().parent_path()), std::set<std::string>{"quillora"});  // nothing staged is left
}

}  // namespace
}  // namespace quillora::update
