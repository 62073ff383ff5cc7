// SPDX-License-Identifier: MIT
#include "BenchPeers.h"

#include <cstdio>
#include <cstdlib>

#ifdef WBMP_BENCH_HAVE_FREEIMAGE
#include <FreeImage.h>
#endif
#ifdef WBMP_BENCH_HAVE_GD
#include <gd.h>
#endif
#ifdef WBMP_BENCH_HAVE_MAGICKWAND
#include <wand/MagickWand.h>
#endif

namespace bench {

namespace {

#ifdef WBMP_BENCH_HAVE_FREEIMAGE
// Puts image libraries behind one interface, so that the same benchmark code can time a decode or
// an encode in each. A decode loads the image, reads its dimensions and frees it in one call, so
// decodes leave no image behind. An encode is split: prepareEncode() loads a picture into source_,
// encodeFile() and encodeMemory() write it out as often as wanted, and releaseEncode() or the
// destructor frees it. The encode calls need a prepareEncode() that returned true. Peers live
// between startPeers() and stopPeers(), because even their destructors may call into the
// libraries.
class FreeImagePeer : public Peer {
public:
    ~FreeImagePeer() override { releaseEncode(); }
    const char* name() const override { return "freeimage"; }
    const char* title() const override { return "FreeImage"; }

    bool decodeFile(const std::string& path, uint32_t* width, uint32_t* height) override {
        FIBITMAP* dib = FreeImage_Load(FIF_WBMP, path.c_str(), 0);
        return finish(dib, width, height);
    }
    bool decodeMemory(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height) override {
        // The stream reads straight from the caller's bytes, which must stay alive until it is
        // closed. The cast is there because the library's parameter is not const.
        FIMEMORY* memory = FreeImage_OpenMemory(const_cast<BYTE*>(data), static_cast<DWORD>(size));
        if (memory == nullptr) return false;
        FIBITMAP* dib = FreeImage_LoadFromMemory(FIF_WBMP, memory, 0);
        // The stream can go before the bitmap is looked at, since a loaded bitmap holds its own
        // pixels.
        FreeImage_CloseMemory(memory);
        return finish(dib, width, height);
    }
    bool prepareEncode(const std::string& path, uint32_t* width, uint32_t* height) override {
        // Frees the image of an earlier prepareEncode(), which the assignment below would
        // otherwise leak.
        releaseEncode();
        source_ = FreeImage_Load(FIF_WBMP, path.c_str(), 0);
        if (source_ == nullptr) return false;
        *width = FreeImage_GetWidth(source_);
        *height = FreeImage_GetHeight(source_);
        return true;
    }
    void releaseEncode() override {
        if (source_ != nullptr) FreeImage_Unload(source_);
        // The null makes a second release harmless, such as an explicit one followed by the
        // destructor's.
        source_ = nullptr;
    }
    bool encodeFile(const std::string& path) override {
        return FreeImage_Save(FIF_WBMP, source_, path.c_str(), 0) != FALSE;
    }
    bool encodeMemory(size_t* size, std::vector<uint8_t>* copy) override {
        // Without arguments this opens an empty stream that grows as the encoder writes.
        FIMEMORY* memory = FreeImage_OpenMemory();
        if (memory == nullptr) return false;
        const bool ok = FreeImage_SaveToMemory(FIF_WBMP, source_, memory, 0) != FALSE;
        BYTE* bytes = nullptr;
        DWORD length = 0;
        // Yields a pointer into the stream's own buffer, not a copy. After a failed save the
        // pointer stays null and the length 0, so the size reported is 0.
        if (ok) FreeImage_AcquireMemory(memory, &bytes, &length);
        *size = length;
        // Must happen before the stream is closed, which frees the buffer that bytes points into.
        if (copy != nullptr && bytes != nullptr) copy->assign(bytes, bytes + length);
        FreeImage_CloseMemory(memory);
        return ok;
    }

private:
    // The common end of both decodes. It takes over the bitmap and frees it; null means that the
    // load failed, and the dimensions are then left untouched.
    static bool finish(FIBITMAP* dib, uint32_t* width, uint32_t* height) {
        if (dib == nullptr) return false;
        *width = FreeImage_GetWidth(dib);
        *height = FreeImage_GetHeight(dib);
        FreeImage_Unload(dib);
        return true;
    }
    FIBITMAP* source_ = nullptr;
};
#endif

#ifdef WBMP_BENCH_HAVE_GD
class GdPeer : public Peer {
public:
    ~GdPeer() override { releaseEncode(); }
    const char* name() const override { return "libgd"; }
    const char* title() const override { return "libgd"; }

    bool decodeFile(const std::string& path, uint32_t* width, uint32_t* height) override {
        FILE* file = fopen(path.c_str(), "rb");
        if (file == nullptr) return false;
        gdImagePtr image = gdImageCreateFromWBMP(file);
        // The decoder leaves the file open, so it is closed here, before finish() and whether or
        // not an image came back.
        fclose(file);
        return finish(image, width, height);
    }
    bool decodeMemory(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height) override {
        gdImagePtr image = gdImageCreateFromWBMPPtr(static_cast<int>(size), const_cast<uint8_t*>(data));
        return finish(image, width, height);
    }
    bool prepareEncode(const std::string& path, uint32_t* width, uint32_t* height) override {
        releaseEncode();
        FILE* file = fopen(path.c_str(), "rb");
        if (file == nullptr) return false;
        source_ = gdImageCreateFromWBMP(file);
        fclose(file);
        if (source_ == nullptr) return false;
        // The palette index nearest to black. gd writes pixels of the index it is given as black
        // and all others as white, so this keeps the picture from being inverted. The index
        // belongs to this image's palette and is looked up again for each source.
        foreground_ = gdImageColorClosest(source_, 0, 0, 0);
        *width = static_cast<uint32_t>(gdImageSX(source_));
        *height = static_cast<uint32_t>(gdImageSY(source_));
        return true;
    }
    void releaseEncode() override {
        if (source_ != nullptr) gdImageDestroy(source_);
        source_ = nullptr;
    }
    bool encodeFile(const std::string& path) override {
        FILE* file = fopen(path.c_str(), "wb");
        if (file == nullptr) return false;
        gdImageWBMP(source_, foreground_, file);
        // The encoder returns nothing, and buffered bytes may reach the file only here, so the
        // result of the close is what reports a failed write.
        return fclose(file) == 0;
    }
    bool encodeMemory(size_t* size, std::vector<uint8_t>* copy) override {
        int length = 0;
        void* bytes = gdImageWBMPPtr(source_, &length, foreground_);
        if (bytes == nullptr) return false;
        *size = static_cast<size_t>(length);
        if (copy != nullptr) copy->assign(static_cast<uint8_t*>(bytes), static_cast<uint8_t*>(bytes) + length);
        // The block comes from gd's allocator and has to go back through gdFree().
        gdFree(bytes);
        return true;
    }

private:
    // Takes over the image and frees it once its dimensions are read; null stands for a failed
    // decode.
    static bool finish(gdImagePtr image, uint32_t* width, uint32_t* height) {
        if (image == nullptr) return false;
        *width = static_cast<uint32_t>(gdImageSX(image));
        *height = static_cast<uint32_t>(gdImageSY(image));
        gdImageDestroy(image);
        return true;
    }
    gdImagePtr source_ = nullptr;
    int foreground_ = 0;
};
#endif

#ifdef WBMP_BENCH_HAVE_MAGICKWAND
// Unlike the other peers it holds a wand, which exists even when a read fails and so must be
// destroyed on both paths. It also keeps the library's error text in lastError_.
class MagickPeer : public Peer {
public:
    ~MagickPeer() override { releaseEncode(); }
    const char* name() const override { return "imagemagick"; }
    const char* title() const override { return "ImageMagick 6"; }

    // Its WBMP reader slows down faster than the rows grow and its writer
    // faster than the row length (measured here: decodes of 125,000,
    // 250,000 and 500,000 rows of 8 pixels took 1.3, 4.2 and 31 s; encodes of
    // one row of 62,500 pixels 40 s, of 125,000 more than 100 s), so the
    // tall image would take the better part of an hour and the long row more.
    std::string skipReason(uint32_t width, uint32_t height, bool encode) const override {
        // Applies to encodes as well, since prepareEncode() must first read the image. The limit
        // itself passes: 200,000 rows are measured, 200,001 are not.
        if (height > 200000)
            return "ImageMagick is left out on images of more than 200,000 rows: its WBMP decode took 1.3 s for "
                   "125,000 rows of 8 pixels, 4.2 s for 250,000 and 31 s for 500,000, and had not finished "
                   "4,000,000 after a minute.";
        // An image 16,384 pixels wide is still encoded. Wider rows than the limit are skipped for
        // encodes only.
        if (encode && width > 20000)
            return "ImageMagick's encode is left out on rows of more than 20,000 pixels: its WBMP encode of one row "
                   "took 40 s at 62,500 pixels and had not finished 125,000 after 100 s.";
        return std::string();
    }

    // WBMP has no signature, so the format is named explicitly.
    bool decodeFile(const std::string& path, uint32_t* width, uint32_t* height) override {
        MagickWand* wand = NewMagickWand();
        const bool ok = MagickReadImage(wand, ("WBMP:" + path).c_str()) != MagickFalse;
        return finish(wand, ok, width, height, &lastError_);
    }
    bool decodeMemory(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height) override {
        MagickWand* wand = NewMagickWand();
        // Bytes in memory have no file name to carry the "WBMP:" prefix, so the wand is told the
        // format, and before the read that needs it.
        MagickSetFormat(wand, "WBMP");
        const bool ok = MagickReadImageBlob(wand, data, size) != MagickFalse;
        return finish(wand, ok, width, height, &lastError_);
    }
    bool prepareEncode(const std::string& path, uint32_t* width, uint32_t* height) override {
        releaseEncode();
        source_ = NewMagickWand();
        // After a failed read the wand stays in source_ until the next releaseEncode() or the
        // destructor frees it.
        if (MagickReadImage(source_, ("WBMP:" + path).c_str()) == MagickFalse) {
            lastError_ = exceptionOf(source_);
            return false;
        }
        *width = static_cast<uint32_t>(MagickGetImageWidth(source_));
        *height = static_cast<uint32_t>(MagickGetImageHeight(source_));
        // Sets the format that encodeMemory() produces, as a blob has no file name to choose it
        // by.
        return MagickSetImageFormat(source_, "WBMP") != MagickFalse;
    }
    void releaseEncode() override {
        if (source_ != nullptr) DestroyMagickWand(source_);
        source_ = nullptr;
    }
    bool encodeFile(const std::string& path) override {
        return MagickWriteImage(source_, ("WBMP:" + path).c_str()) != MagickFalse;
    }
    bool encodeMemory(size_t* size, std::vector<uint8_t>* copy) override {
        size_t length = 0;
        unsigned char* bytes = MagickGetImageBlob(source_, &length);
        if (bytes == nullptr) return false;
        *size = length;
        if (copy != nullptr) copy->assign(bytes, bytes + length);
        // The blob is the library's allocation, handed to the caller, and is released by the
        // library's own function.
        MagickRelinquishMemory(bytes);
        return true;
    }

private:
    // Copies the text into a string so that the library's allocation can be released before
    // returning.
    static std::string exceptionOf(MagickWand* wand) {
        ExceptionType type;
        char* text = MagickGetException(wand, &type);
        std::string result = text != nullptr ? text : "";
        if (text != nullptr) MagickRelinquishMemory(text);
        return result;
    }
    static bool finish(MagickWand* wand, bool ok, uint32_t* width, uint32_t* height, std::string* error) {
        // The text must be fetched before the wand that holds it is destroyed. A success leaves
        // the error as it was, so lastError_ is meaningful only after a failure.
        if (!ok) *error = exceptionOf(wand);
        if (ok) {
            *width = static_cast<uint32_t>(MagickGetImageWidth(wand));
            *height = static_cast<uint32_t>(MagickGetImageHeight(wand));
        }
        DestroyMagickWand(wand);
        return ok;
    }
    MagickWand* source_ = nullptr;
};
#endif

}  // namespace

void startPeers(const std::string& folder) {
#ifdef WBMP_BENCH_HAVE_FREEIMAGE
    // FALSE lets the library load external plugins besides its built-in ones.
    FreeImage_Initialise(FALSE);
#endif
#ifdef WBMP_BENCH_HAVE_MAGICKWAND
    // Debian's resource policy refuses images wider or taller than 16K
    // pixels and keeps large pixel caches on disk; a policy of our own,
    // found through MAGICK_CONFIGURE_PATH, raises those limits so that
    // ImageMagick takes every image of the benchmarks.
    const std::string policy = folder + "/policy.xml";
    // If the file cannot be created, the variable below stays unset and the library starts with
    // the system's own policy.
    if (FILE* file = fopen(policy.c_str(), "w")) {
        fputs("<policymap>\n"
              "  <policy domain=\"resource\" name=\"width\" value=\"8MP\"/>\n"
              "  <policy domain=\"resource\" name=\"height\" value=\"8MP\"/>\n"
              "  <policy domain=\"resource\" name=\"area\" value=\"2GP\"/>\n"
              "  <policy domain=\"resource\" name=\"memory\" value=\"8GiB\"/>\n"
              "  <policy domain=\"resource\" name=\"map\" value=\"8GiB\"/>\n"
              "  <policy domain=\"resource\" name=\"disk\" value=\"16GiB\"/>\n"
              "</policymap>\n",
              file);
        fclose(file);
        // Set before MagickWandGenesis(), so that the folder is known by the time the library
        // looks for its configuration. The 1 replaces a value already in the environment.
        setenv("MAGICK_CONFIGURE_PATH", folder.c_str(), 1);
    }
    MagickWandGenesis();
#else
    (void)folder;
#endif
}

// The figures in this text repeat the policy written by startPeers(), so a change to one needs the
// same change in the other.
std::vector<std::string> peerNotes() {
    std::vector<std::string> notes;
#ifdef WBMP_BENCH_HAVE_MAGICKWAND
    notes.push_back(
        "ImageMagick runs with its default number of threads and a resource policy that raises Debian's limits "
        "(width and height 16K pixels, memory 256 MiB, area 128 MP) to 8M pixels, 8 GiB and 2G pixels.");
#endif
    return notes;
}

// Call it after the peers are destroyed, as they release their images through these libraries.
void stopPeers() {
#ifdef WBMP_BENCH_HAVE_MAGICKWAND
    MagickWandTerminus();
#endif
#ifdef WBMP_BENCH_HAVE_FREEIMAGE
    FreeImage_DeInitialise();
#endif
}

// Each call makes new objects owned by the caller, each with its own encode source.
std::vector<std::unique_ptr<Peer>> peers() {
    std::vector<std::unique_ptr<Peer>> list;
#ifdef WBMP_BENCH_HAVE_FREEIMAGE
    list.emplace_back(new FreeImagePeer);
#endif
#ifdef WBMP_BENCH_HAVE_GD
    list.emplace_back(new GdPeer);
#endif
#ifdef WBMP_BENCH_HAVE_MAGICKWAND
    list.emplace_back(new MagickPeer);
#endif
    return list;
}

// Tests the same macros as peers() the other way round, so a library is in one list or the other.
// The package to install is named in brackets.
std::vector<std::string> missingPeers() {
    std::vector<std::string> missing;
#ifndef WBMP_BENCH_HAVE_FREEIMAGE
    missing.push_back("FreeImage (libfreeimage-dev)");
#endif
#ifndef WBMP_BENCH_HAVE_GD
    missing.push_back("libgd (libgd-dev)");
#endif
#ifndef WBMP_BENCH_HAVE_MAGICKWAND
    missing.push_back("ImageMagick 6 (libmagickwand-6.q16-dev)");
#endif
    return missing;
}

}  // namespace bench
