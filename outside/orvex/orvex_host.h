/* The host functions the Orvex engine binds to by name: plain free functions for file and string
 * handling that every executable hosting the engine must export (enginehost/ builds
 * them; its CMake helper tavrel_engine_host exports them from a host executable).
 *
 * Offsets of the non-i file functions are signed 32-bit values; the i variants pass the
 * platform's 64-bit offsets through. Results follow the system call they stand for (0 or a count
 * on success, -1 with errno on failure) unless a comment says otherwise.
 *
 * Not for: the engine's object ABI (orvex_abi.h).
 */
#ifndef ORVEX_HOST_H
#define ORVEX_HOST_H

#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

int VENG_stat(const char* path, struct stat* info);
int VENGi_stat(const char* path, struct stat* info);
int VENG_lstat(const char* path, struct stat* info);
int VENGi_lstat(const char* path, struct stat* info);
int VENG_fstat(int descriptor, struct stat* info);
int VENGi_fstat(int descriptor, struct stat* info);
FILE* VENG_fopen(const char* path, const char* mode);
/* The mode argument is read only when flags hold O_CREAT. */
int VENG_open(const char* path, int flags, ...);
/* A target outside 0 .. 2^31-1 answers -1 with EINVAL and leaves the position where it was. */
int32_t VENG_lseek(int descriptor, int32_t offset, int origin);
long VENGi_lseek(int descriptor, long offset, int origin);
int32_t VENG_tell(int descriptor);
long VENGi_tell(int descriptor);
/* Retries a read interrupted by a signal, at most 10 attempts in all. */
int32_t VENG_read(int descriptor, void* buffer, int32_t length);
int32_t VENG_write(int descriptor, const void* buffer, int32_t length);
int VENG_close(int descriptor);
int VENG_remove(const char* path);
int32_t VENG_filelength(int descriptor);
long VENGi_filelength(int descriptor);
struct dirent* VENG_readdir(DIR* directory);
struct dirent* VENGi_readdir(DIR* directory);
/* ASCII-only case-insensitive comparison; a null argument answers 1. */
int VENG_stricmp(const char* a, const char* b);
char* VENG_strlwr(char* text);

/* Makes path writable for this thread (result 0) and hands back a record that
 * VENG_PostDisinfect, called on the same thread, uses to restore the file and the thread's
 * credentials; *record stays null when nothing had to change. Results are error numbers. */
struct VENG_DisinfectRecord;
int VENG_PreDisinfect(const char* path, struct VENG_DisinfectRecord** record);
int VENG_PostDisinfect(const char* path, struct VENG_DisinfectRecord* record);

int IsMajorVersionMatch(uint32_t version);
int IsMinorVersionMatch(uint32_t version);
int IsProcessorArcMatch(uint32_t architecture);
int IsLanguageMatch(uint32_t language);
int VENG_MachineCaps(void);

int MACV_openRF(const char* path, int flags);
int MACV_isMacFile(const char* path);

/* Heap copy (free() it); null for null, for an allocation failure and for texts of more than
 * 65534 bytes. */
char* TCHAR_makeTCHAR(const char* text);
/* Copies at most n bytes of source and a terminator: destination needs n + 1 bytes. */
char* copyTstringMaxBytes(char* destination, const char* source, size_t n);
int TAVREL_tolower(int c);
int TAVREL_toupper(int c);

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_HOST_H */
