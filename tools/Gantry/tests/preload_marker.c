/* A library that, once loaded into a process, leaves a file at $TAVREL_PRELOAD_MARK: the proof
   that a caller's LD_PRELOAD reached the process. Test code only. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void markPreloaded(void) {
    const char* path = getenv("TAVREL_PRELOAD_MARK");
    if (path != NULL) {
        int file = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (file >= 0) {
            close(file);
        }
    }
}
