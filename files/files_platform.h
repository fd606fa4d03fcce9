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

/* True when the name part (len bytes, no separator in it) names no
   ordinary file here: a reserved device name, or a name the file system
   would strip to nothing.  "", "." and ".." are refused by the caller. */
bool xfer_name_reserved(const char *name, int32_t len);

#endif
