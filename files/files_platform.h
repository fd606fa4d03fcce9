/* What the file services need to know of the local file system's naming
   rules.  One implementation per platform: files/win32, files/posix. */
#ifndef XFER_FILES_PLATFORM_H
#define XFER_FILES_PLATFORM_H

#include <cstdint>

/* Characters that make a search pattern match more than one name. */
extern const char xfer_wildcard_chars[];

/* True when a byte of a received name must not reach a local path as it
   is (a wildcard, a character the file system refuses or treats as
   special); it is replaced by '_'. */
bool xfer_name_char_unsafe(unsigned char c);

/* Turns a received name part (len bytes, no separator in it, its unsafe
   bytes already replaced) in place into the form it is stored under here,
   so that the local path says what the file system will hold: Windows
   drops trailing dots and spaces, and a device name ("con.txt") gets a
   '_' in front.  name has room for len + 1 bytes and a NUL.  Returns the
   new length; 0 when the name names no file here (only dots and spaces).
   "", "." and ".." are refused by the caller. */
int32_t xfer_name_local_form(char *name, int32_t len);

/* The mode the file header announces for an open file, in the st_mode
   form the Unix peers send (0100644); 0 when it cannot be had. */
uint32_t xfer_platform_filemode(int32_t handle);

/* Gives the open file at path (handle) the permission bits of a received
   mode (mode & 0777), within what the local system allows; 0 or -1. */
int32_t xfer_platform_setmode(int32_t handle, const char *path, uint32_t mode);

#endif
