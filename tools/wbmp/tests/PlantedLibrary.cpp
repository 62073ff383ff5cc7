// SPDX-License-Identifier: MIT
// A library planted where the tool must never look for its own: loading it
// runs its constructor, which leaves a mark in the file that
// WBMP_PLANTED_MARK names.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void leaveMark() {
    const char* mark = getenv("WBMP_PLANTED_MARK");
    if (mark == nullptr) return;
    const int fd = open(mark, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const char text[] = "planted library loaded\n";
    if (write(fd, text, sizeof text - 1) < 0) {
    }
    close(fd);
}
