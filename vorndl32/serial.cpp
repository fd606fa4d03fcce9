// Settings of serial devices shared by the backends: where lock files go,
// the root the device description reads from, the reason a device was
// found busy; and the description export.
#include "internal.h"

namespace vorndl {

namespace {

std::mutex g_settings_mtx;
std::string g_lock_dir;      // empty: the default
std::string g_system_root;   // empty: the real /
thread_local std::string t_busy_detail;

} // namespace

std::string lock_directory()
{
    std::lock_guard<std::mutex> lk(g_settings_mtx);
    return g_lock_dir.empty() ? std::string("/var/lock") : g_lock_dir;
}

std::string system_root()
{
    std::lock_guard<std::mutex> lk(g_settings_mtx);
    return g_system_root;
}

void set_busy_detail(const std::string &text) { t_busy_detail = text; }
const std::string &busy_detail() { return t_busy_detail; }

} // namespace vorndl

using namespace vorndl;

extern "C" {

int32_t VORN_API port_set_lock_dir(const char *dir)
{
    std::lock_guard<std::mutex> lk(g_settings_mtx);
    g_lock_dir = dir ? dir : "";
    return 0;
}

int32_t VORN_API port_set_system_root(const char *root)
{
    std::lock_guard<std::mutex> lk(g_settings_mtx);
    g_system_root = root ? root : "";
    while (g_system_root.size() > 1 && g_system_root.back() == '/')
        g_system_root.pop_back();
    return 0;
}

int32_t VORN_API port_describe_devices(char *buffer, int32_t size)
{
    std::vector<std::string> lines;
    backend_describe_devices(lines);
    std::string text;
    for (const std::string &l : lines)
        text += l;
    if (buffer && size > 0)
        copy_text(text.c_str(), buffer, size);
    return (int32_t)lines.size();
}

} // extern "C"
