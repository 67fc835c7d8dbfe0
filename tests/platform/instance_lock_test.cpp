// One running copy per user and display: the file names, the lock,
// "show" requests through the socket, a crashed copy's leftovers, and
// requests from another user.

#include "platform/linux/system/instance_lock.h"

#include "common/error.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace quillora::platform::posix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

mode_t mode_of(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::string failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return common::error_chain(e);
    }
    return "";
}

TEST(DisplayKey, OneKeyPerDisplayAndNoPathInIt) {
    const struct {
        const char* display;
        const char* key;
    } cases[] = {
        {nullptr, "none"},
        {"", "none"},
        {":0", ":0"},
        {":0.0", ":0"},
        {":1.2", ":1"},
        {"unix:0", ":0"},
        {"unix:0.1", ":0"},
        {"localhost:10.0", "localhost:10"},
        {"host.example:3", "host.example:3"},
        {"/tmp/launch-x/org.x:0", "%2Ftmp%2Flaunch-x%2Forg.x:0"},
        {"a%2F:1", "a%252F:1"},
        {"../:0", "..%2F:0"},
    };
    for (const auto& c : cases) EXPECT_EQ(display_key(c.display), c.key) << (c.display ? c.display : "(null)");
}

class InstanceLockTest : public ::testing::Test {
protected:
    std::unique_ptr<InstanceLock> lock(const std::string& key = ":7") {
        auto l = std::make_unique<InstanceLock>("com.marrowfen.app");
        l->folder = [dir = dir.path()] { return dir; };
        l->key = key;
        l->answer_limit = 5s;
        return l;
    }
    fs::path socket_path(const std::string& key = ":7") const { return dir.path() / ("instance-" + key + ".sock"); }

    test::TempDir dir;
};

TEST_F(InstanceLockTest, OneClaimPerKeyUntilItsHolderLetsGo) {
    auto first = lock()->claim();
    ASSERT_TRUE(first);
    EXPECT_EQ(mode_of(dir.path() / "instance-:7.lock"), 0600u);
    EXPECT_TRUE(fs::exists(socket_path()));
    EXPECT_FALSE(lock()->claim());
    EXPECT_FALSE(lock()->claim());

    auto other_display = lock(":8")->claim();
    EXPECT_TRUE(other_display);

    first.reset();
    EXPECT_FALSE(fs::exists(socket_path()));
    EXPECT_TRUE(lock()->claim());
}

// A request made while the holder is still starting waits in its queue and
// is answered once it serves; every request shows the window once.
TEST_F(InstanceLockTest, ShowRequestsReachTheHolderAlsoBeforeItServes) {
    auto claim = lock()->claim();
    ASSERT_TRUE(claim);
    std::atomic<int> shown{0};
    auto early = std::async(std::launch::async, [&] { return lock()->ask_to_show(); });
    EXPECT_EQ(early.wait_for(200ms), std::future_status::timeout);
    claim->serve([&] { ++shown; });
    EXPECT_TRUE(early.get());
    EXPECT_EQ(shown, 1);
    EXPECT_TRUE(lock()->ask_to_show());
    EXPECT_EQ(shown, 2);
}

TEST_F(InstanceLockTest, WithNobodyListeningAskingAnswersFalse) {
    EXPECT_FALSE(lock()->ask_to_show());  // no socket at all

    // A socket file that nobody listens on (its copy crashed).
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    EXPECT_FALSE(lock()->ask_to_show());

    // The next copy claims, replaces the dead socket and takes requests.
    auto claim = lock()->claim();
    ASSERT_TRUE(claim);
    std::atomic<int> shown{0};
    claim->serve([&] { ++shown; });
    EXPECT_TRUE(lock()->ask_to_show());
    EXPECT_EQ(shown, 1);
}

TEST_F(InstanceLockTest, ASocketPathTooLongStillClaimsButCannotServe) {
    auto l = lock(std::string(120, 'k'));
    auto claim = l->claim();
    ASSERT_TRUE(claim);
    EXPECT_FALSE(l->claim());
    const std::string failure = failure_of([&] { claim->serve([] {}); });
    EXPECT_TRUE(failure.starts_with("could not listen on ")) << failure;
    EXPECT_TRUE(failure.ends_with(" is too long")) << failure;
}

// Requests from another user are dropped unanswered; our own still count.
TEST_F(InstanceLockTest, AnotherUsersRequestIsIgnored) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to ask as another user";
    auto claim = lock()->claim();
    ASSERT_TRUE(claim);
    std::atomic<int> shown{0};
    claim->serve([&] { ++shown; });
    // Let the other user reach the socket, so only the peer check stands.
    fs::permissions(dir.path(), fs::perms(0755));
    fs::permissions(socket_path(), fs::perms(0777));

    auto stranger = lock();
    stranger->answer_limit = 2s;
    // Credentials are per thread at the system-call level; this thread alone
    // becomes "nobody" (65534) and ends with it.
    const bool answered = std::async(std::launch::async, [&] {
                              if (::syscall(SYS_setresuid, -1, 65534, -1) != 0) return true;
                              return stranger->ask_to_show();
                          }).get();
    EXPECT_FALSE(answered);
    EXPECT_EQ(shown, 0);

    EXPECT_TRUE(lock()->ask_to_show());
    EXPECT_EQ(shown, 1);
}

}  // namespace
}  // namespace quillora::platform::posix
