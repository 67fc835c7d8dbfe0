// Process entry: the build's constants go to start-up, and run never returns.
#include "app/startup.h"
#include "build_config.h"

int main(int argc, char** argv) {
    namespace build = quillora::build;
    quillora::app::run_program(argc, argv,
                               {build::version, build::backend_url, build::publishable_key, build::update_endpoint,
                                build::update_pubkey, build::model_repo});
}
