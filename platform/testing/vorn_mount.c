/* vorn_mount.c - see vorn_mount.h. */
#define _GNU_SOURCE
#include "vorn_mount.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

/* The size reaches tmpfs as text: 65536 bytes give size=65536,mode=0777. Mode 0777 lets users
   other than root create files there too. */
int vorn_tmpfs_mount(const char *dir, size_t bytes, int read_only, char *why, size_t why_size)
{
    char options[64];
    snprintf(options, sizeof options, "size=%zu,mode=0777", bytes);
    unsigned long flags = MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0);
    if (mount("vorn-test", dir, "tmpfs", flags, options) == 0)
        return 0;
    /* errno is turned into text right after the failed mount, before another call can change it;
       why may be null. */
    if (why && why_size)
        snprintf(why, why_size, "%s", strerror(errno));
    return -1;
}

int vorn_unmount(const char *dir)
{
    return umount2(dir, MNT_DETACH) == 0 ? 0 : -1;
}

int vorn_is_root(void) { return geteuid() == 0; }
