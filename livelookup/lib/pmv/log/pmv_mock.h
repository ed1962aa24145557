// The event library's system-call table: every system function the live-lookup libraries call
// for sockets, memory, time, files and syslog goes through one of these process-wide pointers,
// which start at the system's own functions. A test replaces a pointer to observe or to fail a
// call (`mock_sendto = failing_sendto;`) and puts it back when done.
// Not a sandbox: nothing stops code from calling the system directly; the libraries simply don't.
//
// Threads: the pointers are read by every thread that logs or does I/O; replace them only while
// no other thread of the library runs (test set-up and tear-down).
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

extern int (*mock_accept)(int socket, sockaddr* address, socklen_t* length);
extern int (*mock_bind)(int socket, const sockaddr* address, socklen_t length);
extern void* (*mock_calloc)(std::size_t count, std::size_t size);
extern int (*mock_close)(int fd);
extern int (*mock_connect)(int socket, const sockaddr* address, socklen_t length);
extern FILE* (*mock_fopen)(const char* path, const char* mode);
extern int (*mock_fputs)(const char* text, FILE* stream);
extern int (*mock_getsockopt)(int socket, int level, int name, void* value, socklen_t* length);
extern int (*mock_gettimeofday)(timeval* now, void* zone);
extern off_t (*mock_lseek)(int fd, off_t offset, int whence);
extern int (*mock_listen)(int socket, int backlog);
extern void* (*mock_malloc)(std::size_t size);
extern ssize_t (*mock_recvfrom)(int socket, void* buffer, std::size_t length, int flags,
                                sockaddr* address, socklen_t* address_length);
extern int (*mock_recvmmsg)(int socket, mmsghdr* messages, unsigned int count, int flags,
                            timespec* timeout);
extern ssize_t (*mock_send)(int socket, const void* buffer, std::size_t length, int flags);
extern ssize_t (*mock_sendto)(int socket, const void* buffer, std::size_t length, int flags,
                              const sockaddr* address, socklen_t address_length);
extern int (*mock_socket)(int domain, int type, int protocol);
extern ssize_t (*mock_write)(int fd, const void* buffer, std::size_t length);
extern ssize_t (*mock_sendfile)(int out_fd, int in_fd, off_t* offset, std::size_t count);
extern int (*mock_mkdir)(const char* path, mode_t mode);
extern void (*mock_openlog)(const char* identity, int options, int facility);
extern void (*mock_syslog)(int priority, const char* format, ...);
