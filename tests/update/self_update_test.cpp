// The periodic check, the pending release and the two commands against a
// release server on 127.0.0.1. (Installs that end the process: install_test.)
#include "update_fixture.h"

#include "common/error.h"
#include "support/raw_server.h"

#include <gmock/gmock.h>

#include <future>
#include <thread>

namespace quillora::update {
namespace {

using test::error_of;
using test::Reply;
using test::sign;
using ::testing::ElementsAre;

// Adds to the shared fixture two readers of what a command left behind: the progress events it
// emitted and the marker file in the data folder.
class SelfUpdate : public test::UpdateFixture {
protected:
    // Collects, in emit order, the payload of each "update-progress" event; other event names are
    // skipped, but any recorded event aimed at a window other than "main" fails the test.
    std::vector<std::string> progress() const {
        std::vector<std::string> out;
        for (const auto& e : events.events()) {
            EXPECT_EQ(e.window, "main");
            if (e.name == "update-progress") out.push_back(e.payload);
        }
        return out;
    }
    // The marker is a file named "updating" directly inside data_dir.
    bool marker_exists() const { return std::filesystem::exists(data_dir / "updating"); }
};

TEST_F(SelfUpdate, CheckUpdateAnswersTheReleaseOrNullAndKeepsTheSlotInStep) {
    publish("0.2.5", "package");
    // The answer holds only version and notes; the platform entry and its signature stay out of
    // it.
    EXPECT_EQ(check_update(config, state), R"({"version":"0.2.5","notes":"Faster dictation."})");
    ASSERT_TRUE(state.pending());
    EXPECT_EQ(state.pending()->version, "0.2.5");
    auto request = server.requests().at(0);
    // The agent carries config.current_version, which the fixture sets to 0.2.4.
    EXPECT_EQ(request.header("User-Agent"), "Quillora-Updater/0.2.4");

    // Nothing newer: null, never an error, and the slot is emptied...
    server.set(manifest_path, Reply{.body = manifest("0.2.4", "unused")});
    // A manifest whose version equals the running 0.2.4 counts as nothing newer.
    EXPECT_EQ(check_update(config, state), "null");
    EXPECT_FALSE(state.pending());

    // ...so an install checks again, finds nothing and says so.
    EXPECT_EQ(error_of([&] { install_update(config, state, events, data_dir); }), "Quillora is already up to date.");
    // Three manifest fetches: the two checks above and the one the install makes because the slot
    // was empty.
    EXPECT_EQ(server.count(manifest_path), 3u);
    EXPECT_EQ(server.count(package_path), 0u);
    EXPECT_FALSE(state.pending());  // a check made by the install is not kept

    // A release without notes shows "".
    server.set(manifest_path,
               Reply{.body = R"({"version":"1.0.0","platforms":{")" + current_platform() +
                             R"(":{"url":"https://example.test/p","signature":"s"}}})"});
    // The manifest lacks the notes field entirely, yet the answer still carries the key with an
    // empty value.
    EXPECT_EQ(check_update(config, state), R"({"version":"1.0.0","notes":""})");
}

TEST_F(SelfUpdate, FailedCheckKeepsThePendingReleaseAndAFailedDownloadLeavesNoMarker) {
    // Only the package answers 404; the manifest is served normally, so the first check succeeds
    // and fills the slot.
    publish("0.2.5", "package", Reply{.status = 404});
    ASSERT_TRUE(check_for_update(config, state));

    // A failing check throws with the status and its reason phrase instead of answering "null",
    // and must not clear what the earlier check found.
    server.set(manifest_path, Reply{.status = 500, .body = "oops"});
    EXPECT_EQ(error_of([&] { check_update(config, state); }),
              "Update check failed with status: 500 Internal Server Error");
    ASSERT_TRUE(state.pending());

    // The install downloads the pending release without asking the server again.
    EXPECT_EQ(error_of([&] { install_update(config, state, events, data_dir); }),
              "Download request failed with status: 404 Not Found");
    // Two manifest fetches means only the two checks; the install went straight to the package.
    EXPECT_EQ(server.count(manifest_path), 2u);
    ASSERT_EQ(server.count(package_path), 1u);
    auto download = server.requests().back();
    EXPECT_EQ(download.header("Accept"), "application/octet-stream");
    EXPECT_EQ(download.header("User-Agent"), "Quillora-Updater/0.2.4");
    // A failed download leaves no marker, and no progress event was emitted.
    EXPECT_FALSE(marker_exists());
    EXPECT_TRUE(progress().empty());
    EXPECT_TRUE(state.pending());  // still there for the next try
}

TEST_F(SelfUpdate, ProgressIsExactPerCallAndABadSignatureLeavesTheMarkerAndTheProgramRunning) {
    // Four pieces of 1000 bytes; the server sends the next one only after the
    // event for the last one, so each piece arrives on its own.
    std::atomic<std::size_t> pieces{0};
    // pieces is shared by both install calls below and never reset, so it keeps pace with count_,
    // which events.clear() cannot reset as it lives in WaitableEvents: the server waits for 1 to 4
    // events on the first call and 5 to 8 on the second.
    Reply paced{.piece = 1000, .after_piece = [&](std::size_t) { events.wait_for_count(++pieces); }};
    // Signed by other_key_, so the whole package downloads and only the signature check fails.
    publish("0.2.5", std::string(4000, 'q'), paced, &other_key_);
    std::filesystem::create_directories(data_dir);

    for (int call = 0; call < 2; ++call) {
        events.clear();
        EXPECT_EQ(error_of([&] { install_update(config, state, events, data_dir); }),
                  "The update's signature doesn't match");
        // Each fraction is bytes so far over the 4000 announced: 1000/4000 gives "0.25", 4000/4000
        // gives "1.0". Getting the same four on the second call shows progress is counted per
        // call.
        EXPECT_THAT(progress(), ElementsAre("0.25", "0.5", "0.75", "1.0")) << "call " << call;
        // Unlike a failed download, a failed signature check leaves the marker behind.
        EXPECT_TRUE(marker_exists());
        // Removing it makes the second call's check prove the marker is written again.
        std::filesystem::remove(data_dir / "updating");
    }
    // The fixture only creates the bin folder, so any file at the executable path would mean
    // something was installed.
    EXPECT_FALSE(std::filesystem::exists(config.options.executable));  // nothing was installed
}

TEST_F(SelfUpdate, DownloadCutShortFailsWithoutAMarker) {
    std::atomic<std::size_t> pieces{0};
    // The connection ends after 2000 of the 4000 announced bytes, so two paced pieces arrive and
    // then the body stops short.
    publish("0.2.5", std::string(4000, 'q'),
            Reply{.piece = 1000, .after_piece = [&](std::size_t) { events.wait_for_count(++pieces); },
                  .cut_after = 2000});
    try {
        install_update(config, state, events, data_dir);
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        // what() is the short message only; error_chain appends the cause after ": ".
        EXPECT_EQ(std::string(e.what()), "Couldn't download the update");
        EXPECT_THAT(common::error_chain(e), ::testing::StartsWith("Couldn't download the update: "));
    }
    EXPECT_THAT(progress(), ElementsAre("0.25", "0.5"));
    EXPECT_FALSE(marker_exists());
}

TEST_F(SelfUpdate, MarkerIsWrittenIntoAMissingDataFolderAndSkippedWithoutOne) {
    publish("0.2.5", "package", {}, &other_key_);
    auto nested = dir.path() / "a" / "b";
    // The outcome is ignored: the wrong key makes it fail at the signature, and the marker is
    // there all the same.
    error_of([&] { install_update(config, state, events, nested); });
    // Both missing levels, a and b, are created, and the marker is an empty file.
    EXPECT_TRUE(std::filesystem::is_regular_file(nested / "updating"));
    EXPECT_EQ(std::filesystem::file_size(nested / "updating"), 0u);

    // An unresolved data folder: the install goes on without a marker.
    EXPECT_EQ(error_of([&] { install_update(config, state, events, {}); }), "The update's signature doesn't match");
}

TEST_F(SelfUpdate, ManifestPastOneMebibyteIsUnreadable) {
    publish("0.2.5", "package");
    const std::string text = manifest("0.2.5", "s");
    // Spaces after the JSON make the body exactly max_manifest_bytes long, which is still read.
    server.set(manifest_path, Reply{.body = text + std::string(max_manifest_bytes - text.size(), ' ')});
    EXPECT_EQ(check_update(config, state), R"({"version":"0.2.5","notes":"Faster dictation."})");

    // One byte more must fail. The raw server instead sends a chunked answer with no length and no
    // end, each chunk 0x1000 = 4096 spaces, so the bound must also hold while streaming.
    server.set(manifest_path, Reply{.body = text + std::string(max_manifest_bytes - text.size() + 1, ' ')});
    test::RawServer endless(test::endless_answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                                                 "1000\r\n" + std::string(4096, ' ') + "\r\n"));
    for (const std::string& endpoint : {config.endpoint, endless.url(manifest_path)}) {
        config.endpoint = endpoint;
        try {
            check_update(config, state);
            ADD_FAILURE() << endpoint << ": no error";
        } catch (const std::exception& e) {
            // The oversized body and the endless stream both report the same bound, 1048576 bytes.
            EXPECT_EQ(common::error_chain(e),
                      "The release manifest is unreadable: the answer is larger than 1048576 bytes");
        }
    }
}

TEST_F(SelfUpdate, PackageIsStreamedBesideTheExecutableUpToItsBound) {
    // The default bound is 512 MiB; the test lowers it to 64 KiB so the limit is cheap to hit.
    EXPECT_EQ(UpdaterOptions{}.max_package_bytes, 536'870'912u);
    config.options.max_package_bytes = 65536;
    const auto folder = config.options.executable.parent_path();
    // Builds a record for url signed with the trusted key and the trusted comment for 0.2.5 on
    // this platform; the signature covers the package passed in, not whatever the url serves.
    auto record_for = [&](const std::string& url, const std::string& package) {
        UpdateRecord record;
        record.version = "0.2.5";
        record.platform = current_platform();
        record.url = url;
        record.signature = sign(key_, package, trusted_comment_for(record.version, record.platform));
        return record;
    };
    std::uint64_t taken = 0;
    // Sums the piece sizes handed to the progress callback, measuring how many body bytes the
    // download took.
    const Updater::Progress count = [&](std::size_t piece, std::optional<std::uint64_t>) { taken += piece; };

    // Exactly the bound: on disk beside the executable, checked there, and
    // gone with the object unless installed.
    const std::string whole(65536, 'p');
    // 65536 bytes in pieces of 8192, so eight pieces.
    server.set(package_path, Reply{.body = whole, .piece = 8192});
    {
        // The third argument, empty here, is the callback that the failing cases below check is
        // not run.
        StagedPackage staged = Updater(config).download(record_for(server.url(package_path), whole), count, {});
        EXPECT_EQ(staged.path().parent_path(), folder);
        EXPECT_EQ(std::filesystem::file_size(staged.path()), 65536u);
        // Only the owner may read and write the staged file.
        EXPECT_EQ(static_cast<unsigned>(std::filesystem::status(staged.path()).permissions()) & 0777, 0600u);
    }
    // Leaving the scope destroyed staged, which removed its file, and nothing else was left in the
    // folder.
    EXPECT_TRUE(std::filesystem::is_empty(folder));

    // Past it: announced, or without end and without a length. Not a byte
    // more than the bound is taken, and nothing stays on disk.
    server.set(package_path, Reply{.body = whole + "p"});
    test::RawServer endless(test::endless_answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                                                 "1000\r\n" + std::string(4096, 'p') + "\r\n"));
    for (const std::string& url : {server.url(package_path), endless.url(package_path)}) {
        SCOPED_TRACE(url);
        taken = 0;
        bool finished = false;
        try {
            // The record is signed for whole, but the download must fail on size regardless.
            Updater(config).download(record_for(url, whole), count, [&] { finished = true; });
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(common::error_chain(e), "Couldn't download the update: the answer is larger than 65536 bytes");
        }
        // At most the bound is taken from either server, even the endless one.
        EXPECT_LE(taken, 65536u);
        EXPECT_FALSE(finished);
        EXPECT_TRUE(std::filesystem::is_empty(folder));
    }

    // Through the command: no marker, and running out of memory on the way
    // is the download's failure, not the library's bare text.
    server.set(package_path, Reply{.body = whole + "p"});
    publish("0.2.5", whole + "p");
    // The install reports the short download message and writes no marker.
    EXPECT_EQ(error_of([&] { install_update(config, state, events, data_dir); }), "Couldn't download the update");
    EXPECT_FALSE(marker_exists());
    server.set(package_path, Reply{.body = whole});
    try {
        // The progress callback throws std::bad_alloc mid-download; it comes out as an UpdateError
        // whose chain starts with the download's message.
        Updater(config).download(record_for(server.url(package_path), whole),
                                 [](std::size_t, std::optional<std::uint64_t>) { throw std::bad_alloc(); }, {});
        ADD_FAILURE() << "no error";
    } catch (const UpdateError& e) {
        EXPECT_EQ(common::error_chain(e), "Couldn't download the update: std::bad_alloc");
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(SelfUpdate, SecondInstallWhileOneRunsIsRefused) {
    std::promise<void> release;
    auto released = release.get_future().share();
    // before blocks the package answer until release is fulfilled, holding the first install
    // inside its download; the shared_future is copied into the hook so it stays valid there.
    publish("0.2.5", "package", Reply{.status = 404, .before = [released] { released.wait(); }});
    auto first = std::async(std::launch::async, [&] {
        return error_of([&] { install_update(config, state, events, data_dir); });
    });
    // Once the server has taken the package request, the first install is surely mid-download; the
    // wait gives up after 10 seconds.
    ASSERT_TRUE(server.wait_for(package_path, 1, std::chrono::seconds(10)));

    // The refused install makes no request of its own, as the counts below show.
    EXPECT_EQ(error_of([&] { install_update(config, state, events, data_dir); }),
              "An update is already being installed.");
    release.set_value();
    EXPECT_EQ(first.get(), "Download request failed with status: 404 Not Found");

    // The flag is cleared once the first one ended, whatever its outcome.
    EXPECT_EQ(error_of([&] { install_update(config, state, events, data_dir); }),
              "Download request failed with status: 404 Not Found");
    // Both counts are 2: the first and third installs each checked and downloaded, since a check
    // made by an install is not kept, and the refused one asked for nothing.
    EXPECT_EQ(server.count(package_path), 2u);
    EXPECT_EQ(server.count(manifest_path), 2u);
}

TEST_F(SelfUpdate, LoopChecksFirstAfter20SecondsThenEvery21600) {
    publish("0.2.5", "package");
    std::vector<std::chrono::seconds> waits;
    std::vector<std::size_t> checks_before_wait;
    testing::internal::CaptureStderr();
    // The sleep function gets each wait and its result decides whether the loop goes on; returning
    // false on the fourth wait ends it before a fourth check.
    update_check_loop(config, state, events, [&](std::chrono::seconds d) {
        waits.push_back(d);
        checks_before_wait.push_back(server.count(manifest_path));
        // After the first check succeeded, the second one meets a 500.
        if (waits.size() == 2) server.set(manifest_path, Reply{.status = 500});
        // The third check gets a manifest whose version "0.3" is refused as invalid.
        if (waits.size() == 3)
            server.set(manifest_path,
                       Reply{.body = R"({"version":"0.3","platforms":{}})"});
        return waits.size() < 4;
    });
    std::string err = testing::internal::GetCapturedStderr();

    using std::chrono::seconds;
    EXPECT_THAT(waits, ElementsAre(seconds(20), seconds(21600), seconds(21600), seconds(21600)));
    // The counts read at each wait show exactly one check between consecutive waits.
    EXPECT_THAT(checks_before_wait, ElementsAre(0u, 1u, 2u, 3u));  // no check before the first wait
    // Only the successful check emits, and only to "main"; failed checks write a line to stderr
    // instead.
    EXPECT_EQ(events.events(), (std::vector<test::RecordingEvents::Event>{
                                   {"main", "update-available", R"({"version":"0.2.5","notes":"Faster dictation."})"}}));
    EXPECT_EQ(err,
              "[update] check failed: Update check failed with status: 500 Internal Server Error\n"
              "[update] check failed: The release manifest is unreadable: invalid version `0.3`\n");
    EXPECT_TRUE(state.pending());  // failed checks kept what the first one found
}

TEST_F(SelfUpdate, SpawnedLoopMakesNoCheckAtOnceAndEndsWhenCancelled) {
    publish("0.2.5", "package");
    common::Runtime runtime(2, 1);
    auto handle = spawn_update_check_loop(runtime, config, state, events);
    // Cancelled right after spawning; with the first check behind a 20-second wait, the loop
    // should end without any request.
    handle.cancel();
    ASSERT_TRUE(handle.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    EXPECT_EQ(server.count(manifest_path), 0u);
}

TEST_F(SelfUpdate, UpdaterThatIsNotSetUpFailsEveryCommand) {
    struct Case {
        const char* name;
        std::string endpoint;
        std::string pubkey;
        bool loopback;
    };
    // Each case breaks exactly one setting of the working fixture config: the endpoint, the key,
    // or the loopback http allowance that the fixture's http server relies on.
    const Case cases[] = {
        {"no endpoint", "", key_.setting, true},
        {"no key", config.endpoint, "", true},
        {"unreadable key", config.endpoint, "bm90IGEga2V5", true},
        {"plain http in production", config.endpoint, key_.setting, false},
    };
    for (const auto& c : cases) {
        UpdaterConfig broken = config;
        broken.endpoint = c.endpoint;
        broken.pubkey = c.pubkey;
        broken.options.allow_http_loopback = c.loopback;
        // updates_set_up is the common test, and both commands then throw the same message.
        EXPECT_FALSE(updates_set_up(broken)) << c.name;
        EXPECT_EQ(error_of([&] { check_update(broken, state); }), "Updates aren't set up in this build.") << c.name;
        EXPECT_EQ(error_of([&] { install_update(broken, state, events, data_dir); }),
                  "Updates aren't set up in this build.")
            << c.name;
        // The periodic check has nothing to do: it neither waits nor writes.
        int waits = 0;
        testing::internal::CaptureStderr();
        // A loop that did run would call the sleep function at least once; here it returns before
        // that.
        update_check_loop(broken, state, events, [&](std::chrono::seconds) { return ++waits < 3; });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
        EXPECT_EQ(waits, 0) << c.name;
    }
    EXPECT_EQ(server.requests().size(), 0u);
    // The unbroken fixture config passes, so each case fails on its one change.
    EXPECT_TRUE(updates_set_up(config));
}

TEST_F(SelfUpdate, RedirectsAreFollowedOnlyToAllowedAddressesAndOnlySoFar) {
    publish("0.2.5", "package");
    // A relative Location naming the manifest path on the same server is followed and the check
    // succeeds.
    server.set("/moved", Reply{.status = 302, .headers = {{"Location", manifest_path}}});
    config.endpoint = server.url("/moved");
    EXPECT_EQ(check_update(config, state), R"({"version":"0.2.5","notes":"Faster dictation."})");

    // Points /moved at location and answers the error chain of the check, or "no error" when it
    // succeeds.
    auto chain = [&](const std::string& location) {
        server.set("/moved", Reply{.status = 302, .headers = {{"Location", location}}});
        try {
            check_update(config, state);
        } catch (const std::exception& e) {
            return common::error_chain(e);
        }
        return std::string("no error");
    };
    // A scheme other than http is refused, even on the loopback address.
    EXPECT_THAT(chain("ftp://127.0.0.1/latest.json"),
                ::testing::StartsWith("Couldn't reach the update server: refused to fetch ftp://"));
    // Plain http is allowed only to loopback, so a redirect by http to another host is refused.
    EXPECT_THAT(chain("http://updates.example.test/latest.json"),
                ::testing::StartsWith("Couldn't reach the update server: refused to fetch http://updates"));
    server.set("/loop", Reply{.status = 307, .headers = {{"Location", "/loop"}}});
    config.endpoint = server.url("/loop");
    // The top message of a redirect loop is the short unreachable one.
    EXPECT_EQ(error_of([&] { check_update(config, state); }), "Couldn't reach the update server");
    // Past that count the check stops following and fails with the error above.
    EXPECT_EQ(server.count("/loop"), 6u);  // the first request and five redirects

    // Port 1 on loopback is taken to have no listener, so the connection fails.
    config.endpoint = "http://127.0.0.1:1/latest.json";  // nobody listens there
    try {
        check_update(config, state);
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_THAT(common::error_chain(e), ::testing::StartsWith("Couldn't reach the update server: "));
    }
}

}  // namespace
}  // namespace quillora::update
