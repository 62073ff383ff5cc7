// SPDX-License-Identifier: MIT
// The peer codecs the project is compared with, each behind the same small
// interface and each optional: a peer missing at configure time is absent
// from peers() and listed by missingPeers().
#ifndef WBMP_BENCH_PEERS_H
#define WBMP_BENCH_PEERS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bench {

class Peer {
public:
    virtual ~Peer() = default;
    // Short name used in benchmark names ("freeimage") and the table's title.
    virtual const char* name() const = 0;
    virtual const char* title() const = 0;
    // Why the peer is left out of decodes (or encodes) of an image of this
    // size, or empty.
    virtual std::string skipReason(uint32_t width, uint32_t height, bool encode) const {
        (void)width;
        (void)height;
        (void)encode;
        return std::string();
    }
    // Decode a WBMP file through the peer's own file API, then free the
    // image. Reports the dimensions read.
    virtual bool decodeFile(const std::string& path, uint32_t* width, uint32_t* height) = 0;
    // The same from bytes in memory.
    virtual bool decodeMemory(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height) = 0;
    // Keeps the image of `path` in the peer's own form as the source of the
    // encodes that follow (outside the timed part); reports its dimensions.
    virtual bool prepareEncode(const std::string& path, uint32_t* width, uint32_t* height) = 0;
    virtual void releaseEncode() = 0;
    // Encode the prepared image to a new file, or to memory; `size` receives
    // the number of bytes produced and, when not null, `copy` the bytes.
    virtual bool encodeFile(const std::string& path) = 0;
    virtual bool encodeMemory(size_t* size, std::vector<uint8_t>* copy) = 0;
    // The peer's own words on the last failure, where it gives any.
    const std::string& lastError() const { return lastError_; }

protected:
    std::string lastError_;
};

// Starts the peer libraries that need it; call once before peers().
// `folder` is a temporary folder for the peers' own configuration files.
void startPeers(const std::string& folder);
void stopPeers();

std::vector<std::unique_ptr<Peer>> peers();
std::vector<std::string> missingPeers();
// What the table says about how the peers were set up.
std::vector<std::string> peerNotes();

}  // namespace bench

#endif
