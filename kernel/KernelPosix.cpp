// SPDX-License-Identifier: MIT
// The kernel's system calls on POSIX systems (Linux): descriptors, stat,
// membarrier and anonymous mappings (KernelPlatform.h).
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <linux/magic.h>
#include <linux/membarrier.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "KernelPlatform.h"

namespace wbmpkernel {
namespace {

// Thin wrappers over Linux system calls that keep no state of their own. The transfer calls hand
// back the raw result and errno, so short counts and interruptions reach the caller. An open
// descriptor and a path both yield a FileStatus in the same units, so the two can be compared
// field by field. Its change time and a sampleCoarseClock reading, both in nanoseconds, suit
// changeWouldShow. The barrier has to be registered before its fast form works, and mapped blocks
// go back through unmapPages with their current length.
int64_t nanoseconds(const struct timespec& time) { return int64_t{time.tv_sec} * 1000000000 + time.tv_nsec; }

int descriptor(NativeFile file) { return static_cast<int>(file); }

}  // namespace

NativeFile openPath(const char* name, int32_t access, bool create, bool truncate, bool permitWrite) {
    // O_NOCTTY keeps a terminal opened by name from becoming the process's controlling terminal.
    int flags = O_CLOEXEC | O_NOCTTY;
    flags |= access == 0 ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR;
    if (create) flags |= O_CREAT;
    if (truncate) flags |= O_TRUNC;
    // Counts only when O_CREAT makes a new file. Even 0444 leaves this descriptor writable, as the
    // mode governs later opens.
    const mode_t created = permitWrite ? 0666 : 0444;
    return open(name, flags, created);
}

// Not to be retried on failure: Linux frees the descriptor even when close reports an error, and
// another thread may already have its number.
int closeFile(NativeFile file) { return close(descriptor(file)); }

bool fileStatus(NativeFile file, FileStatus* status) {
    struct stat seen;
    if (fstat(descriptor(file), &seen) != 0) return false;
    status->regular = S_ISREG(seen.st_mode);
    status->directory = S_ISDIR(seen.st_mode);
    status->size = static_cast<int64_t>(seen.st_size);
    status->device = static_cast<uint64_t>(seen.st_dev);
    status->inode = static_cast<uint64_t>(seen.st_ino);
    status->modified = nanoseconds(seen.st_mtim);
    status->changed = nanoseconds(seen.st_ctim);
    return true;
}

bool pathStatus(const char* name, FileStatus* status) {
    // Forced to the server's view on network file systems; free elsewhere.
    struct statx now;
    const unsigned int wanted = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;
    if (statx(AT_FDCWD, name, AT_STATX_FORCE_SYNC, wanted, &now) != 0) return false;
    // statx can succeed without filling every requested field; a partial record is refused, so no
    // caller compares a value that was never set.
    if ((now.stx_mask & wanted) != wanted) {
        errno = ENOTSUP;
        return false;
    }
    status->regular = S_ISREG(now.stx_mode);
    status->directory = S_ISDIR(now.stx_mode);
    status->size = static_cast<int64_t>(now.stx_size);
    // Packs the two halves into the encoding of st_dev, so the result equals fileStatus's device
    // for the same file.
    status->device = static_cast<uint64_t>(makedev(now.stx_dev_major, now.stx_dev_minor));
    status->inode = now.stx_ino;
    status->modified = int64_t{now.stx_mtime.tv_sec} * 1000000000 + now.stx_mtime.tv_nsec;
    status->changed = int64_t{now.stx_ctime.tv_sec} * 1000000000 + now.stx_ctime.tv_nsec;
    return true;
}

// The copy shares the file offset with the original, so a sequential read or seek through one
// moves the other.
NativeFile duplicateFile(NativeFile file) { return fcntl(descriptor(file), F_DUPFD_CLOEXEC, 0); }

int64_t readSequential(NativeFile file, void* buffer, size_t count) {
    return read(descriptor(file), buffer, count);
}

int64_t readPositioned(NativeFile file, void* buffer, size_t count, int64_t at) {
    return pread(descriptor(file), buffer, count, static_cast<off_t>(at));
}

int64_t writeSequential(NativeFile file, const void* buffer, size_t count) {
    return write(descriptor(file), buffer, count);
}

int64_t writePositioned(NativeFile file, const void* buffer, size_t count, int64_t at) {
    return pwrite(descriptor(file), buffer, count, static_cast<off_t>(at));
}

int64_t seekFile(NativeFile file, int64_t offset, int origin) {
    const int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
    return lseek(descriptor(file), static_cast<off_t>(offset), whence);
}

int64_t sampleCoarseClock() {
    struct timespec now = {0, 0};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return nanoseconds(now);
}

// True when a change made after readNs must give the file a change time other than changedNs. With
// a read at 10 s and a 4 ms tick, 7.9 s passes at once, 9.5 s depends on the file system, and
// 9.996 s or later is refused.
bool changeWouldShow(NativeFile file, int64_t changedNs, int64_t readNs) {
    // Two seconds cover every local file system's granularity.
    if (changedNs < readNs - int64_t{2} * 1000000000) return true;
    struct timespec tick;
    if (clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0) return false;
    const int64_t tickNs = nanoseconds(tick);
    // A later change within the same tick could receive the very same stamp and go unnoticed.
    if (changedNs >= readNs - tickNs) return false;
    // Closer than that only on file systems that stamp to the clock's tick.
    struct statfs fs;
    if (fstatfs(descriptor(file), &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

// Registration holds for the whole process; false means the kernel refused the command.
bool registerAsymmetricBarrier() {
    return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

void asymmetricBarrier() {
    if (syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) return;
    // Registered at load, so this should not fail; the global barrier needs
    // no registration (slower, but as sure).
    syscall(SYS_membarrier, MEMBARRIER_CMD_GLOBAL, 0, 0);
}

// For 4 MiB, 6 MiB are mapped; if they begin 1 MiB past a 2 MiB boundary, 1 MiB is cut from each
// end. The length must be whole pages, as munmap needs a page-aligned start.
void* mapHugePages(size_t length) {
    const size_t hugePage = size_t{2} << 20;
    // One huge page more than needed, so that an aligned start can be cut out.
    void* reserved = mmap(nullptr, length + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) return nullptr;
    const uintptr_t first = reinterpret_cast<uintptr_t>(reserved);
    const uintptr_t start = (first + hugePage - 1) & ~(uintptr_t{hugePage} - 1);
    const uintptr_t end = start + length;
    // Skipped when already aligned, since munmap rejects a length of 0.
    if (start > first) munmap(reserved, start - first);
    if (first + length + hugePage > end) munmap(reinterpret_cast<void*>(end), first + length + hugePage - end);
    void* block = reinterpret_cast<void*>(start);
    madvise(block, length, MADV_HUGEPAGE);  // advice only; a refusal changes nothing
    return block;
}

void* mapLazyPages(size_t length) {
    // MAP_NORESERVE sets no swap space aside, so the length may far exceed what is used; pages
    // read as zero until written.
    void* made = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (made == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
    madvise(made, length, MADV_HUGEPAGE);
#endif
    return made;
}

// The block may move, which invalidates every pointer into it. On null the old mapping stays
// intact at its old length and still belongs to the caller.
void* growLazyPages(void* block, size_t before, size_t length, size_t used) {
    (void)used;  // mremap keeps every page
    void* moved = mremap(block, before, length, MREMAP_MAYMOVE);
    return moved == MAP_FAILED ? nullptr : moved;
}

void unmapPages(void* block, size_t length) { munmap(block, length); }

}  // namespace wbmpkernel
