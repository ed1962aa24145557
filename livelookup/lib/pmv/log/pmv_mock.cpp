/*
 * Gives each pointer of the system-call table its starting value, the address of the system
 * function it is named after, so a call through the table acts like a direct call until a test
 * assigns another function.
 */
#include "livelookup/lib/pmv/log/pmv_mock.h"

#include <cstdlib>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

// Function addresses are constant initialisers, so the pointers are already set when the program's
// dynamic initialisers run.
int (*mock_accept)(int, sockaddr*, socklen_t*) = ::accept;
int (*mock_bind)(int, const sockaddr*, socklen_t) = ::bind;
void* (*mock_calloc)(std::size_t, std::size_t) = ::calloc;
int (*mock_close)(int) = ::close;
int (*mock_connect)(int, const sockaddr*, socklen_t) = ::connect;
FILE* (*mock_fopen)(const char*, const char*) = ::fopen;
int (*mock_fputs)(const char*, FILE*) = ::fputs;
int (*mock_getsockopt)(int, int, int, void*, socklen_t*) = ::getsockopt;
int (*mock_gettimeofday)(timeval*, void*) = ::gettimeofday;
off_t (*mock_lseek)(int, off_t, int) = ::lseek;
int (*mock_listen)(int, int) = ::listen;
void* (*mock_malloc)(std::size_t) = ::malloc;
ssize_t (*mock_recvfrom)(int, void*, std::size_t, int, sockaddr*, socklen_t*) = ::recvfrom;
int (*mock_recvmmsg)(int, mmsghdr*, unsigned int, int, timespec*) = ::recvmmsg;
ssize_t (*mock_send)(int, const void*, std::size_t, int) = ::send;
ssize_t (*mock_sendto)(int, const void*, std::size_t, int, const sockaddr*, socklen_t) = ::sendto;
int (*mock_socket)(int, int, int) = ::socket;
ssize_t (*mock_write)(int, const void*, std::size_t) = ::write;
ssize_t (*mock_sendfile)(int, int, off_t*, std::size_t) = ::sendfile;
int (*mock_mkdir)(const char*, mode_t) = ::mkdir;
void (*mock_openlog)(const char*, int, int) = ::openlog;
// A replacement must be variadic as well, or the assignment does not compile.
void (*mock_syslog)(int, const char*, ...) = ::syslog;
