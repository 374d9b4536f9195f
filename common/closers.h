// closers.h - owners that close a descriptor or a directory stream on every path out.
#pragma once

#include <dirent.h>
#include <unistd.h>

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) close(fd);
    }
};

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
