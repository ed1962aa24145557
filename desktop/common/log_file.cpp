/*
 * Judges the path itself with lstat, so a symbolic link is refused even when its target would
 * pass.
 */
#include "desktop/common/log_file.h"

#include <sys/stat.h>

namespace tavrel::app {

bool isOpenableLogFile(const std::string& path) {
    struct stat status {};
    if (path.empty() || ::lstat(path.c_str(), &status) != 0) {
        return false;
    }
    return S_ISREG(status.st_mode) && (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0;
}

} // namespace tavrel::app
