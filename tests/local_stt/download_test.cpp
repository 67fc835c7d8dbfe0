// Model download against a model repository on 127.0.0.1.

#include "common/http_client.h"
#include "common/json.h"
#include "fake_whisper.h"
#include "local_stt/download.h"
#include "local_stt/engine.h"
#include "local_stt/model_repo_server.h"
#include "support/recording_events.h"
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>

namespace quillora::local_stt {
namespace {

using ::testing::HasSubstr;
using Answer = test::ModelRepoServer::Answer;

// One model-download event's payload, decoded so the id and byte counts can be compared as values.
struct Progress {
    std::string id;
    std::uint64_t downloaded, total;
};

class DownloadTest : public ::testing::Test {
protected:
    // The engine gets its models folder at construction; dir lies under data/models in a fresh
    // temporary directory and is not created here, so place or the download makes it.
    DownloadTest() { engine->set_models_dir(dir); }

    void download(const std::string& id, DownloadLimits limits = {}) {
        download_model(*engine, http, events, server.base_url(), id, limits);
    }
    // Returns the exception text, or the marker "(no error)" when the download returns, so each
    // outcome is compared as one string.
    std::string error_of(const std::string& id, DownloadLimits limits = {}) {
        try {
            download(id, limits);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no error)";
    }
    std::vector<Progress> progress() const {
        std::vector<Progress> out;
        for (const auto& e : events.events()) {
            // Every event recorded here must be a model-download event addressed to the window
            // "*".
            EXPECT_EQ(e.window, "*");
            EXPECT_EQ(e.name, "model-download");
            const auto v = common::parse_json(e.payload);
            out.push_back({common::read_string(*v.find("id")), common::read_u64(*v.find("downloaded")),
                           common::read_u64(*v.find("total"))});
        }
        return out;
    }
    // Makes a file of the given size by resizing an empty one, so large sizes cost no writing.
    void place(const std::string& name, std::uintmax_t bytes) {
        std::filesystem::create_directories(dir);
        std::ofstream(dir / name).close();
        std::filesystem::resize_file(dir / name, bytes);
    }

    test::TempDir tmp;
    std::filesystem::path dir = tmp.path() / "data" / "models";
    std::shared_ptr<LocalStt> engine = std::make_shared<LocalStt>(std::make_shared<test::FakeWhisper>());
    test::ModelRepoServer server;
    common::HttpClient http;
    test::RecordingEvents events;
};

TEST_F(DownloadTest, CompleteDownloadReportsProgressAndReplacesTheOldFile) {
    // 10 bytes is under the 127,800,000 that base needs to count as present, so the download goes
    // ahead.
    place("ggml-base.bin", 10);          // too small to count as present
    // The part file is larger than the new body; a final size of exactly 142,000,000 shows it was
    // started over, not added to.
    place("ggml-base.part", 150'000'000);  // left over by an earlier attempt
    server.set_answer({.body_bytes = 142'000'000});

    download("base");

    EXPECT_EQ(server.requests(), std::vector<std::string>{"/whisper.cpp/resolve/main/ggml-base.bin"});
    EXPECT_EQ(std::filesystem::file_size(dir / "ggml-base.bin"), 142'000'000u);
    EXPECT_FALSE(std::filesystem::exists(dir / "ggml-base.part"));
    EXPECT_TRUE(engine->model_file_present("base"));

    const auto p = progress();
    // Each step is more than 2,097,152 and at most 2,359,296 bytes, so 142,000,000 bytes give
    // between 60 and 67 events before the final one.
    ASSERT_GE(p.size(), 60u);
    std::uint64_t last = 0;
    for (std::size_t i = 0; i + 1 < p.size(); ++i) {
        EXPECT_EQ(p[i].id, "base");
        EXPECT_EQ(p[i].total, 142'000'000u);
        // Progress is sent only once more than 2 MiB has arrived since the last event, and never
        // more than 256 KiB beyond that.
        EXPECT_GT(p[i].downloaded - last, 2'097'152u) << "event " << i;
        EXPECT_LE(p[i].downloaded - last, 2'097'152u + 262'144u) << "event " << i;
        last = p[i].downloaded;
    }
    // The loop skips the final event, whose step may be shorter; that event must carry the full
    // size.
    EXPECT_EQ(p.back().downloaded, 142'000'000u);
    EXPECT_EQ(p.back().total, 142'000'000u);
    EXPECT_EQ(events.events().back().payload, R"({"id":"base","downloaded":142000000,"total":142000000})");

    // Present now: answered at once, no request, no event.
    events.clear();
    download("base");
    // Still one request: a present file returns before any request or event.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(events.events().empty());
}

TEST_F(DownloadTest, ShortBodiesAreIncompleteAndLeaveNoFile) {
    struct Case {
        bool announce_length;
        std::uint64_t bytes;
        std::string message;
        std::uint64_t total_in_events;
        std::size_t events;
    };
    // Sizes in the messages are whole millions of bytes, rounded down, so 3,500,000 reads as 3 MB.
    // Without an announced length the events carry a total of 0. 3,500,000 bytes cross the 2 MiB
    // step once and 5,000,000 twice, and no final event follows either.
    const Case cases[] = {
        {false, 3'500'000, "Download was incomplete (3 MB received); please try again", 0, 1},
        {true, 5'000'000, "Download was incomplete (5 MB received); please try again", 5'000'000, 2},
        {true, 0, "Download was incomplete (0 MB received); please try again", 0, 0},
    };
    for (const Case& c : cases) {
        events.clear();
        server.set_answer({.body_bytes = c.bytes, .announce_length = c.announce_length});
        EXPECT_EQ(error_of("base"), c.message);
        // No part file stays after a short body, unlike after a stall.
        EXPECT_FALSE(std::filesystem::exists(dir / "ggml-base.part"));
        EXPECT_FALSE(std::filesystem::exists(dir / "ggml-base.bin"));
        for (const Progress& p : progress()) EXPECT_EQ(p.total, c.total_in_events);
        EXPECT_EQ(progress().size(), c.events) << "no final event for an incomplete download";
    }
    EXPECT_EQ(server.requests().size(), 3u) << "each attempt ran: the flag was cleared every time";
}

TEST_F(DownloadTest, AFreshModelsFolderIsOwnerOnlyWhateverTheUmask) {
    // With umask 022 a plain create would give 0755; both new folders still end as 0700.
    test::UmaskScope umask(022);
    server.set_answer({.body_bytes = 10});
    // A 10-byte body fails, but only after the folders were made.
    error_of("base");
    EXPECT_EQ(test::file_mode(dir), 0700u);
    EXPECT_EQ(test::file_mode(dir.parent_path()), 0700u);  // the data folder, fresh too
}

TEST_F(DownloadTest, OnlyOneDownloadRunsAtATime) {
    // Exactly small's least size, so small counts as present.
    place("ggml-small.bin", 419'400'000);
    // The server holds the first request until release, so the first download keeps the flag in
    // the meantime.
    server.set_answer({.body_bytes = 1'000, .gated = true});
    auto first = std::async(std::launch::async, [&] { return error_of("base"); });
    // Waits until that request is held, so the flag is surely taken for the next two calls.
    server.wait_until_gated();

    EXPECT_EQ(error_of("base"), "A download is already in progress");
    EXPECT_EQ(error_of("small"), "(no error)") << "a present model is answered even while another downloads";

    server.release();
    // 1,000 bytes is under a million, so the message says 0 MB.
    EXPECT_EQ(first.get(), "Download was incomplete (0 MB received); please try again");
    server.set_answer({.body_bytes = 10});
    // This second attempt made a request, so the first attempt gave the flag back.
    EXPECT_EQ(error_of("base"), "Download was incomplete (0 MB received); please try again");
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(DownloadTest, RefusalsBeforeAnyRequest) {
    // Ids must match a downloadable model exactly: case counts, path parts are refused, and tiny
    // is refused here even though the engine counts a tiny file as present.
    EXPECT_EQ(error_of("Base"), "Unknown model 'Base'");
    EXPECT_EQ(error_of("../base"), "Unknown model '../base'");
    EXPECT_EQ(error_of("tiny"), "Unknown model 'tiny'");

    LocalStt unset(std::make_shared<test::FakeWhisper>());
    EXPECT_THROW(
        {
            try {
                download_model(unset, http, events, server.base_url(), "base");
            } catch (const std::exception& e) {
                EXPECT_STREQ(e.what(), "local speech models directory not initialized");
                throw;
            }
        },
        std::exception);
    // begin_download returns true only when the flag is free, and it then takes the flag.
    EXPECT_TRUE(unset.begin_download()) << "the flag was given back";
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadTest, ServerRefusalsAndBadRedirectsFailWithoutFiles) {
    server.set_answer({.status = 404});
    const std::string not_found = error_of("small");
    EXPECT_THAT(not_found, HasSubstr("404 Not Found"));
    EXPECT_THAT(not_found, HasSubstr(server.base_url() + "/whisper.cpp/resolve/main/ggml-small.bin"));
    EXPECT_TRUE(std::filesystem::is_directory(dir)) << "the folder is made before the request";
    EXPECT_FALSE(std::filesystem::exists(dir / "ggml-small.part"));

    // Redirects go to https addresses only.
    server.set_answer({.status = 302, .location = server.base_url() + "/whisper.cpp/resolve/main/moved.bin"});
    // The redirect target is plain http on the local server, so the download fails instead of
    // following it.
    EXPECT_NE(error_of("small"), "(no error)");
    EXPECT_EQ(server.requests().size(), 2u) << "the plain-http address was not followed";
    EXPECT_FALSE(std::filesystem::exists(dir / "ggml-small.bin"));
}

TEST_F(DownloadTest, StalledTransferIsAbandonedAndKeepsItsPart) {
    // 100,000 bytes arrive and then nothing more; with a 1 s stall_time the transfer is given up
    // long before the end.
    server.set_answer({.body_bytes = 142'000'000, .stall_after = 100'000});
    const std::string error = error_of("base", {.stall_time = std::chrono::seconds(1)});
    EXPECT_NE(error, "(no error)");
    // A stall is not reported as an incomplete body, and its part file stays on disk.
    EXPECT_THAT(error, ::testing::Not(HasSubstr("incomplete")));
    EXPECT_TRUE(std::filesystem::exists(dir / "ggml-base.part"));
    EXPECT_FALSE(std::filesystem::exists(dir / "ggml-base.bin"));
    EXPECT_TRUE(engine->begin_download()) << "the flag was given back";
}

TEST_F(DownloadTest, BodyPastTheBoundIsStoppedAndLeavesNoFile) {
    // These are the built-in bounds for base and small; max_bytes in the limits below sets a bound
    // of 3,000,000 bytes instead.
    EXPECT_EQ(max_download_bytes(*find_model("base")), 213'000'000u);
    EXPECT_EQ(max_download_bytes(*find_model("small")), 699'000'000u);

    place("ggml-base.part", 10);  // left over by an earlier attempt
    // Without a length, and with a length past the bound.
    for (const bool announce : {false, true}) {
        SCOPED_TRACE(announce);
        events.clear();
        // 2,000,000,000 bytes, far past the bound, sent both with and without an announced length.
        server.set_answer({.body_bytes = 2'000'000'000, .announce_length = announce});
        EXPECT_EQ(error_of("base", {.max_bytes = 3'000'000}),
                  "Download was stopped: the file is larger than expected (more than 3 MB)");
        for (const Progress& p : progress()) EXPECT_LE(p.downloaded, 3'000'000u);
        if (announce) {
            EXPECT_TRUE(progress().empty()) << "no byte taken of an announced body past the bound";
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "ggml-base.part"));
        EXPECT_FALSE(std::filesystem::exists(dir / "ggml-base.bin"));
        // The flag was given back; end_download frees it again for the next round.
        EXPECT_TRUE(engine->begin_download()) << "the flag was given back";
        engine->end_download();
    }
}

TEST_F(DownloadTest, FolderThatCannotBeMadeGivesTheSystemText) {
    std::filesystem::create_directories(tmp.path() / "data");
    // blocker is a plain file, so making blocker/models fails with ENOTDIR, which is os error 20
    // on Linux, and the message carries the system's code.
    std::ofstream(tmp.path() / "blocker") << "a file";
    LocalStt blocked(std::make_shared<test::FakeWhisper>());
    blocked.set_models_dir(tmp.path() / "blocker" / "models");
    try {
        download_model(blocked, http, events, server.base_url(), "base");
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_THAT(e.what(), HasSubstr("(os error 20)"));
    }
    // The folder is made before any request, so none was sent.
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace quillora::local_stt
