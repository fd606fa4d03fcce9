// The UUCP lock file of a serial device (LCK..ttyS0 in the lock directory),
// the convention that terminal programs, modem tools and uucp share.
#ifndef VORNDL32_POSIX_LOCK_H
#define VORNDL32_POSIX_LOCK_H

#include <cstdint>
#include <string>

namespace vorndl {

struct DeviceLock {
    std::string path;   // the lock file we made; empty when none
};

// Takes the device's lock file.  0: ours now, or no lock file can be made
// in the lock directory (it does not exist or is not ours to write: the
// device's own exclusive mode still guards it).  PORT_ERR_DEVICE_BUSY: a
// live process holds it (the reason kept for port_error_text).  A lock
// left by a process that is gone is removed and taken.
int32_t lock_device(const char *device, DeviceLock &lock);
// Removes the lock file if it is ours.
void unlock_device(DeviceLock &lock);

// The name of the lock file for a device path: LCK.. and the device's
// name under /dev (its link resolved; '/' becomes '_'), else its last
// component.
std::string lock_name(const char *device);

} // namespace vorndl

#endif
