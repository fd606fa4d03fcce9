/*
 * vorn_mount.h - small file systems for tests (Linux only): a tmpfs of a
 * given size, to fill a disk for real, or mounted read-only, for a
 * directory that refuses new files even to root (who passes every
 * permission bit).  Plain C.
 */
#ifndef VORN_MOUNT_H
#define VORN_MOUNT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Mounts a tmpfs of `bytes` (rounded up to pages) on the existing directory
   dir, read-only when read_only is non-zero.  0 on success; -1 with the
   system's reason in why (NUL-terminated within why_size). */
int vorn_tmpfs_mount(const char *dir, size_t bytes, int read_only, char *why, size_t why_size);

/* Unmounts dir (lazily, so that a file still open cannot keep it). 0 / -1. */
int vorn_unmount(const char *dir);

/* Non-zero when the process runs as root. */
int vorn_is_root(void);

#ifdef __cplusplus
}
#endif

#endif
