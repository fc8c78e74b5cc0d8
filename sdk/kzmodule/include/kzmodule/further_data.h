/* kzmodule further data: the bytes that a setup file carries behind its
 * package (`kzsetup pack --further-data FILE`), for the module to read.
 *
 * kzm_further_data_open finds the setup file from the instance handle that
 * the launcher passes to InstallerModuleEntry (GetModuleFileNameW), opens it
 * read-only, finds the package as the launcher finds it and reads its
 * PackageHeader. The further data runs from the end of the package's body to
 * the certificate table when the file is signed, or else to the end of the
 * file. Reads never reach into the package or the certificate table, and
 * the file is read through its handle in pieces, never mapped whole: memory
 * stays bounded whatever the further data's size.
 *
 * Signing appends the certificate table aligned to 8 bytes: the up to 7
 * zero bytes before it end the further data. Data that must be exact to the
 * byte carries its own length.
 *
 * The file is opened with FILE_SHARE_READ | FILE_SHARE_DELETE: others may
 * read it, rename it or mark it for deletion while the module reads, but
 * no one may write to it. The launcher holds no handle on it during the
 * call.
 *
 * Every function returns one of the KZM_FURTHER_DATA_* values below.
 */
#ifndef KZMODULE_FURTHER_DATA_H
#define KZMODULE_FURTHER_DATA_H

#include <stddef.h>
#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KZM_FURTHER_DATA_OK 0
#define KZM_FURTHER_DATA_CANNOT_OPEN 1 /* the setup file cannot be named or opened: GetLastError() */
#define KZM_FURTHER_DATA_NO_PACKAGE 2  /* no package by the launcher's rules, or it reaches past the file */
#define KZM_FURTHER_DATA_READ_FAILED 3 /* a read of the file failed or came up short */
#define KZM_FURTHER_DATA_CANCELLED 4   /* a callback asked to stop */
#define KZM_FURTHER_DATA_NO_MEMORY 5
#define KZM_FURTHER_DATA_INVALID 6     /* a null argument, or an offset past the end */

typedef struct kzm_further_data kzm_further_data;

/* Opens the further data of the setup file that `instance` was loaded from;
 * *out is to be released with kzm_further_data_close. */
int kzm_further_data_open(HINSTANCE instance, kzm_further_data** out);

/* The same for a setup file named by its path. */
int kzm_further_data_open_file(const wchar_t* path, kzm_further_data** out);

/* The further data's length in bytes (0 when the file carries none). */
unsigned long long kzm_further_data_size(const kzm_further_data* data);

/* Reads up to `length` bytes from `offset` (counted from the start of the
 * further data) into `buffer`; *read_out (may be NULL) is what was read:
 * `length`, or less at the end, 0 at the end itself. */
int kzm_further_data_read(kzm_further_data* data, unsigned long long offset, void* buffer,
                          size_t length, size_t* read_out);

/* Called with each piece in order; a non-zero return stops the reading. */
typedef int (*kzm_further_data_chunk)(void* context, const void* bytes, size_t length);
/* Called after each piece with the bytes done and the whole size; a
 * non-zero return stops the reading. May be NULL. */
typedef int (*kzm_further_data_progress)(void* context, unsigned long long done,
                                         unsigned long long total);

/* Reads the whole further data in pieces of at most chunk_bytes (0 for
 * 64 KiB), through one buffer of that size, and hands each piece to
 * `chunk`. KZM_FURTHER_DATA_CANCELLED when a callback stopped it. */
int kzm_further_data_each(kzm_further_data* data, size_t chunk_bytes, kzm_further_data_chunk chunk,
                          kzm_further_data_progress progress, void* context);

/* Closes the file and releases `data` (NULL is fine). */
void kzm_further_data_close(kzm_further_data* data);

#ifdef __cplusplus
}
#endif

#endif
