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

// The attribute files by which a USB device names itself (its directory in
// /sys/devices): vendor and product ids, serial number, maker and product.
inline void put_usb_device(const std::filesystem::path &dir, const std::string &vendor_id,
                           const std::string &product_id, const std::string &serial,
                           const std::string &manufacturer, const std::string &product)
{
    put_file(dir / "idVendor", vendor_id);
    put_file(dir / "idProduct", product_id);
    put_file(dir / "serial", serial);
    put_file(dir / "manufacturer", manufacturer);
    put_file(dir / "product", product);
}

} // namespace vorn_test

#endif
