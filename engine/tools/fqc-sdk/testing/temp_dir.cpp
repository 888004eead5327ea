#include "testing/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace fqc::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fqc-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("fixture: cannot make a temporary folder");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace fqc::testing
