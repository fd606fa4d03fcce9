/* File services used inside the library: local naming, the file header
   text, timestamps, number text and string routines. */
#ifndef XFER_FILES_H
#define XFER_FILES_H

#include "vornxf32.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The dos_open modes the library uses: an access code (bits 0-2) and a
   sharing code (bits 4-6). */
#define DOS_OPEN_READ         0x20  /* read; others may read (senders) */
#define DOS_OPEN_WRITE        0x21  /* write; others may read (a continued file) */
#define DOS_OPEN_READ_SHARED  0x40  /* read; others may read and write */
#define DOS_OPEN_RW_SHARED    0x42  /* read and write; others may read and write */

/* Closes the record's current file (file_handle) and, when the DOS words
   of file_date and file_time are not both zero, first stamps it with that
   last-write time (one second later with XF_TIME_ODD_SECOND); when
   XF_DATE_MODE is set and the file is complete (XF_FILE_DONE) it also
   gives it the received permission bits (within the umask).  Neither result counts.  file_handle is -1
   afterwards.  0 when no file was open, else the result of dos_close (0 or
   -1; -1 too when bytes held for the file could not be written, see
   xfer_hold_begin).  The engines close their files with it; vornxfer_gclose is its
   export. */
int32_t xfer_closefile(Ftpcb *record);

/* The upper halves of file_time and file_date, beside the DOS words in
   their low 16 bits, carry what the words cannot: the odd second of the
   header's time (the time word counts seconds in twos) and the header's
   file mode.  A caller that stores plain DOS words leaves them clear. */
#define XF_TIME_ODD_SECOND   0x00010000u  /* file_time: the word's time + 1 s */
#define XF_DATE_MODE         0x80000000u  /* file_date: a mode was announced */
#define XF_DATE_MODE_SHIFT   16           /* file_date bits 16-24: mode & 0777 */

/* Write-behind of an open file that the library writes front to back (a
   received file).  xfer_hold_begin makes the file layer gather what
   xfer_hold_write is given for handle in storage (capacity bytes, which
   must stay valid until the file is closed) and hand it to the system
   whenever storage is full.  Every other use of the handle writes what is
   held first: dos_close, dos_commit, dos_read, dos_write, dos_seek,
   dos_getfdate, dos_setfdate, xfer_filesize64, xfer_filetime_seconds and
   xfer_closefile, so their callers see the file as if each write had been
   made at once.  A write of held bytes that fails (a full disk) fails the
   call that made it and every later one on the handle, dos_close too
   (which still closes it), with the reason kept as the last file error.
   xfer_hold_begin: 0, or -1 when no hold is to be had (writes then go
   straight through).  xfer_hold_write: count when taken, -1 when a write
   failed, as dos_write answers.  xfer_hold_flush: writes what is held
   now; 0, or -1 when a write of the hold failed, now or before. */
int32_t xfer_hold_begin(int32_t handle, void *storage, uint32_t capacity);
int32_t xfer_hold_write(int32_t handle, const void *data, int32_t count);
int32_t xfer_hold_flush(int32_t handle);

/* Seconds since 1970 of the open file's last write (the platform's own
   precision, so odd seconds too); 0 or -1. */
int32_t xfer_filetime_seconds(int32_t handle, uint32_t *seconds);


/* Length of the directory prefix of a local path: everything up to and
   including its last separator (backslash and colon on Windows, '/' on
   POSIX); 0 when it has none.  The one helper every caller uses. */
int32_t xfer_dirprefix(const char *path);

/* Offset of the name part of a name received from a peer: what follows its
   last '/', backslash or colon, on every platform. */
int32_t xfer_received_name_offset(const char *name);

/* Forgets the last file error of this thread (dos_lasterror answers 0
   until a file operation fails again); OP_INIT calls it. */
void    xfer_clearfileerror(void);
/* Records a reason found by the library itself (a Win32 error code) as the
   last file error of this thread. */
void    xfer_setfileerror(uint32_t code);
#define XFER_ERROR_PATH_NOT_FOUND  3u    /* the receive directory does not exist */
#define XFER_ERROR_NAME_TOO_LONG   206u  /* ERROR_FILENAME_EXCED_RANGE */
#define XFER_ERROR_INVALID_NAME    123u  /* ERROR_INVALID_NAME: a received name names no file here */
#define XFER_ERROR_DIRECTORY       267u  /* ERROR_DIRECTORY: not a directory */
#define XFER_ERROR_FILE_TOO_LARGE  223u  /* ERROR_FILE_TOO_LARGE: no 32-bit size holds it */

/* The size of the open file in 64 bits (the protocols' sizes and positions
   have 32), or -1 when it cannot be had (the reason kept as the last file
   error).  Leaves the file positioned at its start. */
int32_t xfer_filesize64(int32_t handle, uint64_t *size);

/* Ends an open directory search of find (FindClose) and marks it ended;
   harmless on a search that is not open. */
void    xfer_endsearch(FindRecord *find);
/* Marks find as holding no search, without a platform call: for a record
   whose old contents mean nothing (OP_INIT).  Ended searches are kept as
   started 1 with find_handle -1. */
void    xfer_clearsearch(FindRecord *find);

/* Local naming.  mode 0 starts a search for the name at search_name, mode 1
   continues it: 0 found (the name buffer then holds the found path), -1 none. */
int32_t xfer_findfile(int32_t mode, Ftpcb *record);
/* The senders' next file: searches the pattern in filename from its start,
   or goes on with the search once XF_SEARCH_STARTED is set (and sets it).
   When the caller registered a list of patterns for the record's port
   (vornxfer_sendlist), the patterns of the list are searched in turn
   instead, each after the files of the one before; filename is then only
   the first name the caller shows.  0 found (filename then holds the
   path), -1 no file is left. */
int32_t xfer_nextfile(Ftpcb *record);
/* 0 when filename now names no existing file, -1 when all candidates are taken. */
int32_t xfer_uniquename(Ftpcb *record);

int32_t xfer_strlen(const char *s);
int32_t xfer_strcmp(const char *a, const char *b);
char   *xfer_strcpy(char *destination, const char *source);
void   *xfer_memset(void *destination, int32_t byte, int32_t count);

/* Header text of YMODEM block 0 and the ZMODEM ZFILE subpacket. */
int32_t  xfer_buildheader(Ftpcb *record);
/* length = number of header bytes received in buffer (block or subpacket
   length); the parse never reads past it.  0: filename holds the local path
   of the announced file.  XFER_HEADER_NO_NAME: no usable name.
   XFER_HEADER_TOO_LONG: the name would have to be cut to fit the receive
   directory within 255 characters (a file error, not a bad header).  On
   either failure filename is unchanged. */
#define XFER_HEADER_NO_NAME   (-1)
#define XFER_HEADER_TOO_LONG  (-2)
int32_t  xfer_parseheader(Ftpcb *record, int32_t length);

uint32_t xfer_dostounix(uint32_t date, uint32_t time);
void     xfer_unixtodos(uint32_t seconds, uint16_t *date, uint16_t *time);
char    *xfer_itoa(uint32_t value, char *text, int32_t radix);
int32_t  xfer_atoi(const char *text);
char    *xfer_utooct(uint32_t value, char *text);
uint32_t xfer_octtou(const char *text);

#ifdef __cplusplus
}
#endif
#endif
