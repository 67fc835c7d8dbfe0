/*
 * Tests the rule that decides whether the main window opens at launch. autostart_flag is checked
 * directly against argument lists. A table of cases then drives show_main_window_at_start. The
 * session check and dictation readiness go in as lambdas, so each row fixes what they return.
 * Readiness comes from dictation_ready, fed a usage status and a LocalModels pair that records
 * every model id it is asked about. The window stays hidden only for onboarded, flag-started rows
 * that have a saved session (or no backend settings) and dictation ready.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillora::app {
namespace {

// A match needs one argument equal to "--autostart" byte for byte, in any position, the first
// included. A changed case, an "=value" suffix or a leading space each give no match.
TEST(StartupShowRule, AutostartFlagIsTheWholeArgumentExactly) {
    EXPECT_TRUE(autostart_flag({"/usr/bin/quillora", "--autostart"}));
    EXPECT_TRUE(autostart_flag({"--autostart"}));  // the program path counts too
    EXPECT_FALSE(autostart_flag({"/usr/bin/quillora"}));
    EXPECT_FALSE(autostart_flag({"/usr/bin/quillora", "--AUTOSTART"}));
    EXPECT_FALSE(autostart_flag({"/usr/bin/quillora", "--autostart=1"}));
    EXPECT_FALSE(autostart_flag({"/usr/bin/quillora", " --autostart"}));
}

TEST(StartupShowRule, HiddenOnlyWhenOnboardedAutostartedSignedInAndReady) {
    // cloud_limited and cloud_limit_passed both use the cloud provider and differ only in the
    // usage status built below. Plain cloud gets no status at all.
    enum Engine { cloud, cloud_limited, cloud_limit_passed, local };
    struct Case {
        bool onboarded;
        std::vector<std::string> args;
        bool session;
        Engine engine;
        bool model_present;
        bool shown;
        // Defaults to true so the earlier rows need only six fields. The last group of rows sets
        // it to false.
        bool backend_configured = true;
    };
    const std::vector<std::string> at_login = {"quillora", "--autostart"};
    const Case cases[] = {
        {true, at_login, true, cloud, false, false},
        {true, at_login, true, local, true, false},
        {true, at_login, true, local, false, true},
        {true, at_login, false, cloud, true, true},
        {false, at_login, true, cloud, true, true},
        {true, {"quillora"}, true, cloud, true, true},
        {true, {"quillora", "--Autostart"}, true, cloud, true, true},
        {true, {"quillora", "--autostart=yes"}, true, cloud, true, true},
        // The cloud out of allowance falls back to the device model's presence.
        {true, at_login, true, cloud_limited, false, true},
        {true, at_login, true, cloud_limited, true, false},
        {true, at_login, true, cloud_limit_passed, false, false},
        // A build without backend settings never chooses the cloud.
        {true, at_login, true, cloud, false, true, false},
        {true, at_login, true, cloud, true, false, false},
        // Nobody can sign in there, so no saved session is asked for.
        {true, at_login, false, local, true, false, false},
        {true, at_login, false, local, false, true, false},
        {true, {"quillora"}, false, local, true, true, false},
    };
    // Traced against available_at: cloud_limited sets 1'000'001, after now, so the cloud counts as
    // out of allowance and readiness follows the model. cloud_limit_passed sets exactly 1'000'000,
    // equal to now, and its row stays hidden with no model present.
    const std::uint64_t now = 1'000'000;
    for (const auto& c : cases) {
        settings::Settings s;
        s.onboarded = c.onboarded;
        s.local_model = "small";
        // Every engine other than local maps to the sarvam provider, so the limited rows differ
        // from plain cloud only through status.
        s.stt_provider = c.engine == local ? settings::SttProvider::local : settings::SttProvider::sarvam;
        std::optional<usage::Status> status;
        if (c.engine == cloud_limited) status = usage::Status{.available = false, .available_at = now + 1};
        if (c.engine == cloud_limit_passed) status = usage::Status{.available = false, .available_at = now};
        std::vector<std::string> asked;
        // The first function turns a model name into an id. The second answers presence and
        // records each id, which lets the loop below check that presence is always asked with the
        // resolved id.
        LocalModels models{[&](std::string_view m) { return "resolved-" + std::string(m); },
                           [&](std::string_view id) {
                               asked.emplace_back(id);
                               return c.model_present;
                           }};
        const bool shown = show_main_window_at_start(s, autostart_flag(c.args), c.backend_configured, [&] { return c.session; },
                                                     [&] { return dictation_ready(s, c.backend_configured, status, now, models); });
        // The streamed fields identify the failing row, since the table rows have no names.
        EXPECT_EQ(shown, c.shown) << c.onboarded << " " << c.args.back() << " " << c.session << " " << c.engine << " "
                                  << c.model_present << " " << c.backend_configured;
        // Rows that never ask about a model leave asked empty and pass this check trivially.
        for (const auto& id : asked) EXPECT_EQ(id, "resolved-small");
    }
}

}  // namespace
}  // namespace quillora::app
