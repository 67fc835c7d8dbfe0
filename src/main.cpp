// Process entry: the build's constants go to start-up, the desktop's lock keeps
// one running copy, and run never returns.
#include "app/run.h"
#include "app/startup.h"
#include "build_config.h"
#include "platform/linux/system/instance_lock.h"

int main(int argc, char** argv) {
    namespace build = quillora::build;
    const quillora::app::StartupConstants constants{build::version,         build::backend_url,
                                                    build::publishable_key, build::update_endpoint,
                                                    build::update_pubkey,   build::model_repo};
    quillora::app::run(
        argc, argv, [constants](quillora::app::App& app) { quillora::app::setup_app(app, constants); },
        [](const quillora::app::AppConfig& config) {
            return std::make_unique<quillora::platform::posix::InstanceLock>(config.identifier);
        });
}
