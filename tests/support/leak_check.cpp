/*
 * Opens one small file of its own 32 times, records the handle values and closes them only after
 * the last open, so that no value repeats; a failed open stays in the list as -1 and is not
 * closed.
 */
#include "support/leak_check.h"

#include <fstream>

#include "support/tempdir.h"
#include "files/xfer_files.h"
#include "vornxf32.h"

namespace vorn_test {

namespace {
// Deeper than any test keeps handles open at once.
constexpr int kProbeDepth = 32;
}

HandleProbe::HandleProbe() : dir_(std::make_unique<TempDir>()), path_(dir_->file("probe")) {
    std::ofstream(path_, std::ios::binary) << "probe";
}

HandleProbe::~HandleProbe() = default;

std::vector<int32_t> HandleProbe::free_handles() const {
    std::vector<int32_t> handles;
    for (int i = 0; i < kProbeDepth; ++i) handles.push_back(dos_open(path_.c_str(), DOS_OPEN_READ_SHARED));
    for (int32_t h : handles)
        if (h != -1) dos_close(h);
    return handles;
}

bool HandleProbe::exact() {
#ifdef _WIN32
    return false;
#else
    return true;
#endif
}

} // namespace vorn_test
