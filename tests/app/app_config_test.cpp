/*
 * Checks that the application configuration is built from the embedded assets and the build
 * values: the identity, a strictly major.minor.patch version, the updater endpoint and key, two
 * windows and the logo as the default icon. Further tests check that the build runs on a thread
 * with at least an 8 MiB stack, that a failed build exits with code 101, and how the data folder
 * is chosen from the XDG and home values.
 */
#include "app/app_config.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>

namespace quillora::app {
namespace {

const BuildValues kValues{"0.2.4", "https://updates.example.test/updates/latest.json", "a2V5"};

TEST(AppConfig, IdentityVersionAndUpdaterComeFromTheBuild) {
    AppConfig config = build_context(EmbeddedAssets::compiled(), kValues);
    EXPECT_EQ(config.product_name, "Quillora");
    EXPECT_EQ(config.identifier, "com.marrowfen.app");
    EXPECT_EQ(config.version, "0.2.4");
    EXPECT_EQ(config.semantic_version.major, 0u);
    EXPECT_EQ(config.semantic_version.minor, 2u);
    EXPECT_EQ(config.semantic_version.patch, 4u);
    EXPECT_EQ(config.updater.endpoints, std::vector<std::string>{kValues.update_endpoint});
    EXPECT_EQ(config.updater.pubkey, "a2V5");
    ASSERT_EQ(config.windows.size(), 2u);
    EXPECT_EQ(config.windows[0].label, "main");
    EXPECT_EQ(config.windows[1].label, "overlay");
    // The default window icon is the embedded logo, a PNG.
    ASSERT_TRUE(config.default_window_icon.has_value());
    // A PNG file begins with one byte followed by the letters "PNG", so bytes 1 to 3 identify the
    // format.
    EXPECT_EQ(config.default_window_icon->substr(1, 3), "PNG");
}

TEST(AppConfig, VersionMustBeMajorMinorPatch) {
    // Each entry is refused: empty, too few or too many parts, a prefix, a non-digit, an empty
    // part, a leading zero, a trailing space and a sign.
    for (const char* bad : {"", "0.2", "0.2.4.1", "v0.2.4", "0.2.x", "0..4", "00.2.4", "0.2.4 ", "-1.2.3"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(build_context(EmbeddedAssets::compiled(), {bad, "", ""}), std::invalid_argument);
    }
    EXPECT_EQ(build_context(EmbeddedAssets::compiled(), {"10.0.17", "", ""}).semantic_version.patch, 17u);
}

TEST(ContextThread, RunsWithAnEightMebibyteStack) {
    std::size_t stack = 0;
    // Reads the running thread's stack size from inside the build callback, using the GNU
    // pthread_getattr_np extension.
    AppConfig config = build_on_context_thread([&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        return build_context(EmbeddedAssets::compiled(), kValues);
    });
    EXPECT_GE(stack, 8u * 1024 * 1024);
    EXPECT_EQ(config.version, "0.2.4");
}

TEST(ContextThreadDeathTest, AFailedBuildEndsTheProcessWithCode101) {
    // The threadsafe style re-runs the test binary for the child process, which fits a build that
    // runs on a thread of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The message is printed with a fixed prefix on stderr, and the exit code is 101.
    EXPECT_EXIT(build_on_context_thread([]() -> AppConfig { throw std::invalid_argument("invalid version `x`"); }),
                testing::ExitedWithCode(101), "building the application configuration failed: invalid version `x`");
}

TEST(DataDir, XdgDataHomeThenHomeElseUnknownPath) {
    EXPECT_EQ(data_dir("com.marrowfen.app", "/x/data", "/home/u"), "/x/data/com.marrowfen.app");
    EXPECT_EQ(data_dir("com.marrowfen.app", nullptr, "/home/u"), "/home/u/.local/share/com.marrowfen.app");
    // A relative XDG value is ignored in favour of HOME/.local/share.
    EXPECT_EQ(data_dir("com.marrowfen.app", "relative/data", "/home/u"), "/home/u/.local/share/com.marrowfen.app");
    try {
        // When the XDG value is unusable and HOME is relative, no folder can be formed and
        // "unknown path" is thrown.
        data_dir("com.marrowfen.app", "", "relative");
        FAIL() << "expected unknown path";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unknown path");
    }
}

}  // namespace
}  // namespace quillora::app
