// SPDX-License-Identifier: MIT
// The in-memory host kernel: see FakeKernel.h.
#include "FakeKernel.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <sstream>

namespace fake {

namespace {

// The largest block the kernel hands out; bigger requests get null, as
// from a host that has no memory for them.
const int64_t kMaxBlock = int64_t{256} << 20;

// A non-zero filler makes code that reads a block before writing it see 0xA5 and not zeros that
// happen to be there.
const uint8_t kFreshBlockByte = 0xA5;

// Building a string from a null pointer is undefined, so a null tag is recorded as an empty one.
std::u16string tagOf(const char16_t* tag) {
    return tag == nullptr ? std::u16string() : std::u16string(tag);
}

}  // namespace

// The switch has no default label, so compilers can warn about an Op without a name; the final
// return serves values outside the enum.
const char* opName(Op op) {
    switch (op) {
        case Op::Open: return "hostOpen";
        case Op::Close: return "hostClose";
        case Op::Seek: return "hostSeek";
        case Op::Read: return "hostRead";
        case Op::Write: return "hostWrite";
        case Op::Alloc: return "hostAlloc";
        case Op::Free: return "hostFree";
        case Op::Fill: return "hostFill";
        case Op::SetPalette: return "hostSetPalette";
        case Op::AdjustBitmap: return "hostAdjustBitmap";
        case Op::Note: return "note";
    }
    return "?";
}

// The instance is built on the first call, which C++ guarantees to happen once even with several
// threads. Tests and host functions share it.
Kernel& kernel() {
    static Kernel instance;
    return instance;
}

// Runs with the mutex already held by reset. The :: prefix is needed to reach the C library's
// free, as the plain name would find the member function.
void Kernel::releaseAllBlocks() {
    for (auto& entry : blocks_) ::free(const_cast<void*>(entry.first));
    blocks_.clear();
}

// Frees every live block and forgets all handles, so pointers and handles from before must not be
// used afterwards. Numbering starts again at 3, which makes handle values repeatable from test to
// test.
void Kernel::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    files_.clear();
    handles_.clear();
    nextHandle_ = 3;
    releaseAllBlocks();
    calls_.clear();
    counters_.clear();
    faults_.clear();
    problems_.clear();
    seekEndFails_ = false;
    zeroAllocGivesNull_ = false;
    paletteResult_ = 1;
    adjustResult_ = 1;
}

// Files, handles, blocks, problems and planned faults stay. Because the counters restart, a fault
// planned for the first allocation applies to the next one, even if it has already fired.
void Kernel::clearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
    counters_.clear();
}

// Replaces the contents of an existing file. Handles refer to files by name, so one that is
// already open sees the new bytes.
void Kernel::addFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[name] = bytes;
}

bool Kernel::hasFile(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_.count(name) != 0;
}

// An unknown name and an empty file both give an empty vector; hasFile tells them apart.
std::vector<uint8_t> Kernel::contents(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(name);
    return it == files_.end() ? std::vector<uint8_t>() : it->second;
}

void Kernel::removeFile(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_.erase(name);
}

// Passes no Call, so the opening is neither logged nor counted and cannot use up a planned fault.
// The handle still appears in leaks until it is closed.
int32_t Kernel::openDirect(const std::string& name, int32_t mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    return openLocked(name.c_str(), mode, nullptr);
}

void Kernel::closeDirect(int32_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(handle);
    // The entry is marked and not erased, so that a later use is reported as a closed handle and
    // not as an unknown one.
    if (it != handles_.end()) it->second.open = false;
}

int64_t Kernel::position(int32_t handle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(handle);
    return it == handles_.end() || !it->second.open ? -1 : it->second.position;
}

bool Kernel::isOpen(int32_t handle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(handle);
    return it != handles_.end() && it->second.open;
}

// Calls are numbered from 1 since the last reset or clearCalls. Open and alloc simply fail and
// ignore the value, seek returns it, and read and write take a value of zero or more as a byte
// limit and a negative one as the error to return. The remaining operations never look for a
// fault.
void Kernel::injectFault(Op op, int nth, int64_t result) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_[{op, nth}] = result;
}

void Kernel::setSeekEndFails(bool fails) {
    std::lock_guard<std::mutex> lock(mutex_);
    seekEndFails_ = fails;
}

void Kernel::setZeroAllocGivesNull(bool givesNull) {
    std::lock_guard<std::mutex> lock(mutex_);
    zeroAllocGivesNull_ = givesNull;
}

void Kernel::setBitmapResults(int32_t paletteResult, int32_t adjustResult) {
    std::lock_guard<std::mutex> lock(mutex_);
    paletteResult_ = paletteResult;
    adjustResult_ = adjustResult;
}

// Notes go into the same log as the kernel calls, so a test can check the order of its own events
// against them.
void Kernel::note(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    Call call;
    call.op = Op::Note;
    call.text = text;
    calls_.push_back(call);
}

std::vector<Call> Kernel::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<Call> Kernel::calls(Op op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Call> result;
    for (const Call& call : calls_) {
        if (call.op == op) result.push_back(call);
    }
    return result;
}

// Reads the counters and not the log. Notes raise no counter, so counting Op::Note gives 0.
int Kernel::count(Op op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counters_.find(op);
    return it == counters_.end() ? 0 : it->second;
}

std::vector<std::string> Kernel::notes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> result;
    for (const Call& call : calls_) {
        if (call.op == Op::Note) result.push_back(call.text);
    }
    return result;
}

std::map<const void*, Block> Kernel::liveBlocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
}

std::vector<int32_t> Kernel::openHandles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int32_t> result;
    for (const auto& entry : handles_) {
        if (entry.second.open) result.push_back(entry.first);
    }
    return result;
}

std::vector<std::string> Kernel::problems() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return problems_;
}

// An empty string means nothing to report. For handles in keepOpen the rule is reversed: they may
// be open and are reported if they were closed.
std::string Kernel::leaks(const std::vector<int32_t>& keepOpen) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::ostringstream out;
    for (const std::string& problem : problems_) out << problem << "\n";
    for (const auto& entry : blocks_) {
        out << "block of " << entry.second.size << " bytes from line " << entry.second.line << " not freed\n";
    }
    for (const auto& entry : handles_) {
        const bool kept = std::find(keepOpen.begin(), keepOpen.end(), entry.first) != keepOpen.end();
        if (entry.second.open && !kept) out << "handle " << entry.first << " (" << entry.second.name << ") not closed\n";
        if (!entry.second.open && kept) out << "handle " << entry.first << " (" << entry.second.name << ") was closed\n";
    }
    return out.str();
}

// Counts the call whether or not a fault is planned, and leaves the result untouched when there is
// none, which startTransfer relies on. The fault stays in the map. The caller holds the mutex.
bool Kernel::takeFault(Op op, int64_t* result) {
    const int nth = ++counters_[op];
    auto it = faults_.find({op, nth});
    if (it == faults_.end()) return false;
    *result = it->second;
    return true;
}

// Returns null and records a problem for a handle that was never given out or is already closed.
// The caller must hold the mutex, because this reads and changes shared state.
Kernel::Handle* Kernel::liveHandle(int32_t handle, const char* what) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) {
        problems_.push_back(std::string(what) + " on unknown handle " + std::to_string(handle));
        return nullptr;
    }
    if (!it->second.open) {
        problems_.push_back(std::string(what) + " on closed handle " + std::to_string(handle));
        return nullptr;
    }
    return &it->second;
}

int32_t Kernel::openLocked(const char* fileName, int32_t mode, Call* call) {
    if (fileName == nullptr) return -1;
    const std::string name(fileName);
    // Recorded before the lookup, so a failed open still shows which file was asked for.
    if (call != nullptr) call->text = name;
    if (files_.count(name) == 0) {
        if ((mode & HostOpenCreate) == 0) return -1;
        // Indexing the map is what creates the empty file. An existing file keeps its contents
        // even when the create flag is set.
        files_[name];
    }
    // Numbers are not reused before the next reset, so a stale handle can never refer to a file
    // opened later.
    const int32_t handle = nextHandle_++;
    Handle entry;
    entry.name = name;
    entry.access = mode & HostOpenAccessMask;
    handles_[handle] = entry;
    return handle;
}

int32_t Kernel::open(const char* fileName, int32_t mode, int32_t permission) {
    std::lock_guard<std::mutex> lock(mutex_);
    Call call;
    call.op = Op::Open;
    call.mode = mode;
    call.permission = permission;
    int64_t injected;
    // A planned fault skips openLocked altogether, so no file is created and no handle number is
    // used.
    if (takeFault(Op::Open, &injected)) {
        if (fileName != nullptr) call.text = fileName;
        call.injected = true;
        call.handle = -1;
    } else {
        call.handle = openLocked(fileName, mode, &call);
    }
    call.result = call.handle;
    calls_.push_back(call);
    return call.handle;
}

int32_t Kernel::close(int32_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    Call call;
    call.op = Op::Close;
    call.handle = handle;
    // Counts directly and not through takeFault, so a close cannot be made to fail by injection;
    // it fails only on a handle that is not live.
    ++counters_[Op::Close];
    Handle* entry = liveHandle(handle, "hostClose");
    if (entry != nullptr) entry->open = false;
    call.result = entry != nullptr ? 0 : -1;
    calls_.push_back(call);
    return static_cast<int32_t>(call.result);
}

int32_t Kernel::seek(int32_t handle, int32_t offset, int32_t origin) {
    std::lock_guard<std::mutex> lock(mutex_);
    Call call;
    call.op = Op::Seek;
    call.handle = handle;
    call.offset = offset;
    call.origin = origin;
    int64_t injected;
    // Checked before the fault, so a bad handle is recorded as a problem even when an injected
    // result hides the failure.
    Handle* entry = liveHandle(handle, "hostSeek");
    if (takeFault(Op::Seek, &injected)) {
        call.injected = true;
        call.result = injected;
    } else if (entry == nullptr || (origin == HostSeekEnd && seekEndFails_)) {
        call.result = -1;
    } else {
        int64_t base = 0;
        if (origin == HostSeekCurrent) base = entry->position;
        if (origin == HostSeekEnd) base = static_cast<int64_t>(files_[entry->name].size());
        // Computed in 64 bits because the sum can exceed the 32-bit range. In a file of 10 bytes,
        // offset -4 from the end gives 6. A target past the end is allowed.
        const int64_t target = base + offset;
        // A refused seek leaves the position as it was.
        if (origin < HostSeekSet || origin > HostSeekEnd || target < 0 || target > INT32_MAX) {
            call.result = -1;
        } else {
            entry->position = target;
            call.result = target;
        }
    }
    calls_.push_back(call);
    return static_cast<int32_t>(call.result);
}

// Does the shared first part of read and write: fills in the log entry, applies a fault and checks
// handle, count and access. On null the result is already set and the caller only has to log it.
// The mutex must be held.
Kernel::Handle* Kernel::startTransfer(Op op, const char* what, int32_t refusedAccess, int32_t handle,
                                      const void* buffer, int32_t count, Call& call, int64_t& limit) {
    call.op = op;
    call.handle = handle;
    call.count = count;
    call.pointer = buffer;
    // Preset to the full count, so that without a fault the limit restricts nothing.
    limit = count;
    if (takeFault(op, &limit)) call.injected = true;
    Handle* entry = liveHandle(handle, what);
    if (count < 0) problems_.push_back(std::string(what) + " with negative count " + std::to_string(count));
    if (entry == nullptr || count < 0 || limit < 0 || entry->access == refusedAccess) {
        // An injected -5 is returned as -5; every other refusal gives -1.
        call.result = limit < 0 ? limit : -1;
        return nullptr;
    }
    return entry;
}

int32_t Kernel::read(int32_t handle, void* buffer, int32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    Call call;
    int64_t limit;
    if (Handle* entry = startTransfer(Op::Read, "hostRead", HostOpenWriteOnly, handle, buffer, count, call, limit)) {
        const std::vector<uint8_t>& file = files_[entry->name];
        // A position beyond the end counts as nothing available, so the read returns 0 and not an
        // error.
        const int64_t available = std::max<int64_t>(0, static_cast<int64_t>(file.size()) - entry->position);
        // With count 8, a limit of 3 and position 6 in a file of 10 bytes, 4 bytes are available
        // and 3 are moved.
        const int64_t moved = std::min<int64_t>({int64_t{count}, limit, available});
        if (moved > 0) {
            memcpy(buffer, file.data() + entry->position, static_cast<size_t>(moved));
            call.bytes.assign(file.begin() + entry->position, file.begin() + entry->position + moved);
        }
        entry->position += moved;
        call.result = moved;
    }
    calls_.push_back(call);
    return static_cast<int32_t>(call.result);
}

int32_t Kernel::write(int32_t handle, const void* buffer, int32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    Call call;
    int64_t limit;
    if (Handle* entry = startTransfer(Op::Write, "hostWrite", HostOpenReadOnly, handle, buffer, count, call, limit)) {
        std::vector<uint8_t>& file = files_[entry->name];
        // A limit below the count makes a short write: count 4 with limit 1 stores one byte and
        // returns 1.
        const int64_t moved = std::min<int64_t>(count, limit);
        if (moved > 0) {
            const uint8_t* source = static_cast<const uint8_t*>(buffer);
            const size_t end = static_cast<size_t>(entry->position + moved);
            // Resizing fills a gap with zeros: writing 2 bytes at position 6 of a 4-byte file
            // makes it 8 bytes long, with bytes 4 and 5 zero. Overwriting inside the file never
            // shortens it.
            if (file.size() < end) file.resize(end);
            memcpy(file.data() + entry->position, source, static_cast<size_t>(moved));
            call.bytes.assign(source, source + moved);
        }
        entry->position += moved;
        call.result = moved;
    }
    calls_.push_back(call);
    return static_cast<int32_t>(call.result);
}

void* Kernel::alloc(int32_t count, int32_t elementSize, int32_t line, const char16_t* tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    Call call;
    call.op = Op::Alloc;
    call.count = count;
    call.elementSize = elementSize;
    call.line = line;
    call.tag = tagOf(tag);
    int64_t injected;
    void* block = nullptr;
    // Multiplied in 64 bits: 65536 x 65536 is 4294967296, which exceeds kMaxBlock and gives null,
    // where a 32-bit product could not hold it.
    const int64_t size = int64_t{count} * elementSize;
    if (takeFault(Op::Alloc, &injected)) {
        call.injected = true;
    } else if (count < 0 || elementSize < 0) {
        problems_.push_back("hostAlloc with negative size " + std::to_string(count) + " x " +
                            std::to_string(elementSize));
    } else if (size <= kMaxBlock && !(size == 0 && zeroAllocGivesNull_)) {
        // A request for zero bytes gets one real byte, so it has an address of its own that is
        // tracked and must be freed.
        block = ::malloc(size == 0 ? 1 : static_cast<size_t>(size));
        if (block != nullptr) {
            memset(block, kFreshBlockByte, size == 0 ? 1 : static_cast<size_t>(size));
            // Records the requested size, so a zero-byte block is reported as 0 bytes though one
            // was allocated.
            blocks_[block] = Block{static_cast<size_t>(size), line, call.tag};
        }
    }
    call.pointer = block;
    call.result = block != nullptr ? 1 : 0;
    calls_.push_back(call);
    return block;
}

int32_t Kernel::free(void* block, int32_t line, const char16_t* tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    Call call;
    call.op = Op::Free;
    call.pointer = block;
    call.line = line;
    call.tag = tagOf(tag);
    ++counters_[Op::Free];
    // Looked up before anything is released, so a double or unknown free becomes a recorded
    // problem and never reaches the C library. Null is never a key, so freeing null is reported
    // too.
    auto it = blocks_.find(block);
    if (it == blocks_.end()) {
        problems_.push_back("hostFree of a block that is not live (double or unknown free), line " +
                            std::to_string(line));
        call.result = -1;
    } else {
        ::free(block);
        blocks_.erase(it);
        call.result = 0;
    }
    calls_.push_back(call);
    return static_cast<int32_t>(call.result);
}

int32_t Kernel::fill(void* destination, int32_t value, int32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    Call call;
    call.op = Op::Fill;
    call.pointer = destination;
    call.value = value;
    call.count = count;
    ++counters_[Op::Fill];
    if (count < 0) {
        problems_.push_back("hostFill with negative count " + std::to_string(count));
    } else if (count > 0) {
        memset(destination, value, static_cast<size_t>(count));
    }
    calls_.push_back(call);
    return 0;
}

int32_t Kernel::setPalette(Bitmap* bitmap, const uint8_t* table, int32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    Call call;
    call.op = Op::SetPalette;
    call.bitmap = bitmap;
    call.count = count;
    call.pointer = table;
    ++counters_[Op::SetPalette];
    // Each table entry takes four bytes, so a count of 2 copies 8. The copy keeps the table as it
    // was at the time of the call, even if the caller changes or frees it later.
    if (count > 0 && table != nullptr) call.bytes.assign(table, table + 4 * count);
    call.result = paletteResult_;
    calls_.push_back(call);
    return paletteResult_;
}

// Only records its arguments and returns the value set by setBitmapResults; the bitmap itself is
// not changed.
int32_t Kernel::adjustBitmap(int32_t zero, Bitmap* bitmap, uint32_t firstWord, int32_t one) {
    std::lock_guard<std::mutex> lock(mutex_);
    Call call;
    call.op = Op::AdjustBitmap;
    call.value = zero;
    call.bitmap = bitmap;
    call.firstWord = firstWord;
    call.one = one;
    ++counters_[Op::AdjustBitmap];
    call.result = adjustResult_;
    calls_.push_back(call);
    return adjustResult_;
}

}  // namespace fake

extern "C" {

// These functions have C linkage, so their names are exported unmangled, and the library's
// undefined host symbols can bind to them. Each one only forwards to the shared kernel, which does
// the locking.
int32_t hostOpen(const char* fileName, int32_t mode, int32_t permission) {
    return fake::kernel().open(fileName, mode, permission);
}

int32_t hostClose(int32_t handle) {
    return fake::kernel().close(handle);
}

int32_t hostSeek(int32_t handle, int32_t offset, int32_t origin) {
    return fake::kernel().seek(handle, offset, origin);
}

int32_t hostRead(int32_t handle, void* buffer, int32_t count) {
    return fake::kernel().read(handle, buffer, count);
}

int32_t hostWrite(int32_t handle, const void* buffer, int32_t count) {
    return fake::kernel().write(handle, buffer, count);
}

void* hostAlloc(int32_t count, int32_t elementSize, int32_t line, const char16_t* tag) {
    return fake::kernel().alloc(count, elementSize, line, tag);
}

int32_t hostFree(void* block, int32_t line, const char16_t* tag) {
    return fake::kernel().free(block, line, tag);
}

int32_t hostFill(void* destination, int32_t value, int32_t count) {
    return fake::kernel().fill(destination, value, count);
}

int32_t hostSetPalette(Bitmap* bitmap, const uint8_t* table, int32_t count) {
    return fake::kernel().setPalette(bitmap, table, count);
}

int32_t hostAdjustBitmap(int32_t zero, Bitmap* bitmap, uint32_t firstWord, int32_t one) {
    return fake::kernel().adjustBitmap(zero, bitmap, firstWord, one);
}

}  // extern "C"
