// fake_tree.h - building a small directory tree of files and symbolic links
// for a test, as the kernel lays out /sys and /dev for the port listing.
#ifndef VORN_TEST_FAKE_TREE_H
#define VORN_TEST_FAKE_TREE_H

#include <filesystem>
#include <fstream>
#include <string>

namespace vorn_test {

// Writes TEXT and a newline to FILE, creating the directories above it
// (sysfs attributes read back with their newline).
inline void put_file(const std::filesystem::path &file, const std::string &text)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
}

// Makes AT a symbolic link to the directory TO (relative links resolve from
// AT's directory, as in sysfs), creating the directories above AT.
inline void put_link(const std::filesystem::path &at, const std::string &to)
{
    std::filesystem::create_directories(at.parent_path());
    std::filesystem::create_directory_symlink(to, at);
}

} // namespace vorn_test

#endif
