// Whether standard error is a terminal the progress line may be drawn on
// (POSIX).  The tool asks the system nothing directly: the process's own
// descriptor links name what each standard stream is.
#include <filesystem>
#include <optional>
#include <string>

#include "cli_internal.h"

namespace fs = std::filesystem;

namespace vornxfer {

namespace {

std::optional<std::string> stream_target(int fd)
{
    std::error_code ec;
    fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec)
        return std::nullopt;
    return target.string();
}

bool is_terminal(const std::string &path)
{
    return path.starts_with("/dev/pts/") || path.starts_with("/dev/tty") || path == "/dev/console";
}

} // namespace

bool stderr_is_terminal()
{
    auto err = stream_target(2);
    return err && is_terminal(*err);
}

bool stderr_is_stdio_line()
{
    auto err = stream_target(2);
    if (!err || !is_terminal(*err))
        return false;
    auto in = stream_target(0), out = stream_target(1);
    return (in && *in == *err) || (out && *out == *err);
}

} // namespace vornxfer
