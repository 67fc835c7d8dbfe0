#include "support/test_support.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace quillora::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillora-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace quillora::test
