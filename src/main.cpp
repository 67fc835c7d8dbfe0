// Process entry: the build's constants go to start-up, and run never returns.
#include "app/run.h"
#include "app/startup.h"
#include "build_config.h"

int main(int argc, char** argv) {
    namespace build = quillora::build;
    const quillora::app::StartupConstants constants{build::version,         build::backend_url,
                                                    build::publishable_key, build::update_endpoint,
                                                    build::update_pubkey,   build::model_repo};
    quillora::app::run(argc, argv, [constants](quillora::app::App& app) { quillora::app::setup_app(app, constants); });
}
