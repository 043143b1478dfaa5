/*
 * Creates a uniquely named folder with mkdtemp and removes it with all its content on destruction.
 * Removal errors are swallowed through the error_code overload.
 */
#include "fakes/TempDir.h"

#include <stdlib.h>

namespace quilvex::testing {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quilvex-test-XXXXXX").string();
    // mkdtemp fills in the six Xs in place, so the path is taken from the buffer only after it
    // succeeds.
    if (!::mkdtemp(tmpl.data())) throw std::filesystem::filesystem_error("mkdtemp", std::error_code(errno, std::generic_category()));
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace quilvex::testing
