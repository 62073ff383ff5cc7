// SPDX-License-Identifier: MIT
// The picture library: libvips behind the plain table of VipsModule.h.
// Reads JPEG, PNG, WebP, GIF (its first frame), TIFF (its first page), BMP
// and SVG, and brings them to the display in one pipeline: shrink-on-load
// and averaging resampling (vips_thumbnail), the recorded orientation, the
// rotation and mirror asked for, the ICC profile to sRGB and transparency on
// the background. Loaders are chosen from the first bytes,
// from a fixed list; libvips's other loaders stay blocked.
#include <vips/vips.h>

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "VipsModule.h"

namespace {

void setMessage(char* message, size_t capacity, const char* text) {
    if (message == nullptr || capacity == 0) return;
    snprintf(message, capacity, "%s", text);
}

// The first line of libvips's error buffer, which is then cleared.
void vipsMessage(char* message, size_t capacity, const char* lead) {
    char detail[400];
    snprintf(detail, sizeof detail, "%s", vips_error_buffer());
    vips_error_clear();
    char* end = strchr(detail, '\n');
    if (end != nullptr) *end = '\0';
    // Without the name of the part of libvips that spoke ("VipsJpeg: ").
    const char* text = detail;
    const char* colon = strstr(detail, ": ");
    if (colon != nullptr && memchr(detail, ' ', static_cast<size_t>(colon - detail)) == nullptr) text = colon + 2;
    if (text[0] == '\0') text = "libvips gave no reason";
    if (message != nullptr && capacity > 0) snprintf(message, capacity, "%s: %s", lead, text);
}

pthread_once_t started = PTHREAD_ONCE_INIT;
bool startedOk = false;

void ignoreLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

void startVips() {
    if (VIPS_INIT("wbmp") != 0) return;
    // A loader's warnings about what it repaired stay off the terminal; the
    // errors that stop a read come back in its message.
    g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE), ignoreLog,
                      nullptr);
    // Nothing is kept between pictures, and only trusted loaders run: the
    // SVG loader and ImageMagick's BMP loader are let through by name.
    vips_cache_set_max(0);
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoadSvgSource", FALSE);
    vips_operation_block_set("VipsForeignLoadMagickBuffer", FALSE);
    startedOk = true;
}

enum Format { Unknown, Jpeg, Png, Webp, Gif, Tiff, Bmp, Svg };

const char* formatName(Format format) {
    switch (format) {
        case Jpeg: return "JPEG";
        case Png: return "PNG";
        case Webp: return "WebP";
        case Gif: return "GIF";
        case Tiff: return "TIFF";
        case Bmp: return "BMP";
        case Svg: return "SVG";
        default: return "picture";
    }
}

bool startsWith(const uint8_t* head, size_t bytes, const char* text, size_t length) {
    return bytes >= length && memcmp(head, text, length) == 0;
}

Format sniff(const uint8_t* head, size_t bytes) {
    if (bytes >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return Jpeg;
    if (startsWith(head, bytes, "\x89PNG\r\n\x1a\n", 8)) return Png;
    // RIFF, its length, then WEBP (checked again by the loader).
    if (startsWith(head, bytes, "RIFF", 4) && (bytes < 12 || memcmp(head + 8, "WEBP", 4) == 0)) return Webp;
    if (startsWith(head, bytes, "GIF87a", 6) || startsWith(head, bytes, "GIF89a", 6)) return Gif;
    if (startsWith(head, bytes, "II*\0", 4) || startsWith(head, bytes, "MM\0*", 4) ||
        startsWith(head, bytes, "II+\0", 4) || startsWith(head, bytes, "MM\0+", 4))
        return Tiff;
    if (startsWith(head, bytes, "BM", 2)) return Bmp;
    // SVG is XML text: its first mark, after a byte order mark and blanks.
    size_t at = startsWith(head, bytes, "\xEF\xBB\xBF", 3) ? 3 : 0;
    while (at < bytes && (head[at] == ' ' || head[at] == '\t' || head[at] == '\r' || head[at] == '\n')) ++at;
    if (at < bytes && head[at] == '<') return Svg;
    return Unknown;
}

// The libvips loader that a format must be read by.
const char* loaderFor(Format format) {
    switch (format) {
        case Jpeg: return "VipsForeignLoadJpegSource";
        case Png: return "VipsForeignLoadPngSource";
        case Webp: return "VipsForeignLoadWebpSource";
        case Gif: return "VipsForeignLoadNsgifSource";
        case Tiff: return "VipsForeignLoadTiffSource";
        case Svg: return "VipsForeignLoadSvgSource";
        default: return nullptr;
    }
}

// A BMP's declared size, from its header (BITMAPCOREHEADER or later).
bool bmpSize(const uint8_t* head, size_t bytes, uint64_t& width, uint64_t& height) {
    if (bytes < 26) return false;
    const uint32_t headerSize = head[14] | head[15] << 8 | head[16] << 16 | static_cast<uint32_t>(head[17]) << 24;
    if (headerSize == 12) {
        width = head[18] | head[19] << 8;
        height = head[20] | head[21] << 8;
        return true;
    }
    const int32_t w = static_cast<int32_t>(head[18] | head[19] << 8 | head[20] << 16 | static_cast<uint32_t>(head[21]) << 24);
    const int32_t h = static_cast<int32_t>(head[22] | head[23] << 8 | head[24] << 16 | static_cast<uint32_t>(head[25]) << 24);
    width = w < 0 ? -static_cast<int64_t>(w) : w;
    height = h < 0 ? -static_cast<int64_t>(h) : h;
    return true;
}

// A stream's bytes for libvips, through the tool's stdio stream, which
// still holds the first bytes that told the format.
gint64 readFeed(VipsSourceCustom*, void* buffer, gint64 length, void* context) {
    FILE* file = static_cast<FILE*>(context);
    if (length <= 0) return 0;
    const size_t got = fread(buffer, 1, static_cast<size_t>(length), file);
    if (got == 0 && ferror(file)) return -1;
    return static_cast<gint64>(got);
}

struct Reader {
    VipsSource* source;
    void* blob;  // a BMP's bytes, for ImageMagick's loader
    VipsImage* image;  // the grey result
    VipsRegion* region;
    int stripTop;
    int stripRows;
    int nextRow;
    Format format;
};

void closeReader(void* handle) {
    Reader* reader = static_cast<Reader*>(handle);
    if (reader == nullptr) return;
    if (reader->region != nullptr) g_object_unref(reader->region);
    if (reader->image != nullptr) g_object_unref(reader->image);
    if (reader->source != nullptr) g_object_unref(reader->source);
    g_free(reader->blob);
    g_free(reader);
}

// Replaces `image` by the result of a step (`*out`, read after the step
// ran), which took its own reference.
bool step(VipsImage*& image, int result, VipsImage** out) {
    g_object_unref(image);
    image = *out;
    *out = nullptr;
    return result == 0 && image != nullptr;
}

// The picture as 8-bit sRGB, one band for grey or three for colour: through
// its ICC profile to sRGB (CMYK without one through libvips's CMYK profile),
// transparency on the background. The tool takes the luminance itself, with
// the one table that every reader uses.
bool toSamples(VipsImage*& image, uint8_t background) {
    VipsImage* out = nullptr;
    if (vips_image_get_typeof(image, VIPS_META_ICC_NAME) != 0) {
        if (!step(image, vips_icc_transform(image, &out, "srgb", "embedded", TRUE, nullptr), &out)) return false;
    } else if (image->Type == VIPS_INTERPRETATION_CMYK) {
        if (!step(image, vips_icc_transform(image, &out, "srgb", "input_profile", "cmyk", nullptr), &out))
            return false;
    }
    if (vips_image_hasalpha(image)) {
        // Compose on the background in the picture's own range.
        const double scale = image->BandFmt == VIPS_FORMAT_USHORT ? 257.0 : 1.0;
        double bg[4];
        const int colours = image->Bands - 1 > 4 ? 4 : image->Bands - 1;
        for (int i = 0; i < colours; ++i) bg[i] = background * scale;
        VipsArrayDouble* array = vips_array_double_new(bg, colours);
        const double maxAlpha = image->BandFmt == VIPS_FORMAT_USHORT ? 65535.0 : 255.0;
        const int result = vips_flatten(image, &out, "background", array, "max_alpha", maxAlpha, nullptr);
        vips_area_unref(VIPS_AREA(array));
        if (!step(image, result, &out)) return false;
    }
    if (image->Bands > 1 && image->Type != VIPS_INTERPRETATION_sRGB && image->Type != VIPS_INTERPRETATION_RGB16 &&
        image->Type != VIPS_INTERPRETATION_CMYK) {
        // Bands of no colour space (a scan's extra channels): the first one.
        if (!step(image, vips_extract_band(image, &out, 0, nullptr), &out)) return false;
    }
    if (image->Bands == 1 && image->Type != VIPS_INTERPRETATION_GREY16) image->Type = VIPS_INTERPRETATION_B_W;
    const VipsInterpretation space = image->Bands == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    if (!step(image, vips_colourspace(image, &out, space, nullptr), &out)) return false;
    if (image->BandFmt != VIPS_FORMAT_UCHAR) {
        if (!step(image, vips_cast(image, &out, VIPS_FORMAT_UCHAR, nullptr), &out)) return false;
    }
    return true;
}

// An 8-bit image computed into memory strip by strip, top
// first, on the calling thread: its source is asked for each row once, in
// order, as the tool's own readers give them, and a loader's error in any
// strip fails it (libvips's threaded sinks may let one pass).
VipsImage* pullToMemory(VipsImage* in) {
    VipsImage* out = vips_image_new_memory();
    vips_image_init_fields(out, in->Xsize, in->Ysize, in->Bands, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE, in->Type,
                           in->Xres, in->Yres);
    VipsRegion* region = vips_region_new(in);
    bool ok = region != nullptr && vips_image_write_prepare(out) == 0;
    const int kStrip = 16;
    for (int top = 0; ok && top < in->Ysize; top += kStrip) {
        VipsRect strip = {0, top, in->Xsize, in->Ysize - top < kStrip ? in->Ysize - top : kStrip};
        ok = vips_region_prepare(region, &strip) == 0;
        for (int y = top; ok && y < top + strip.height; ++y)
            memcpy(VIPS_IMAGE_ADDR(out, 0, y), VIPS_REGION_ADDR(region, 0, y),
                   static_cast<size_t>(in->Xsize) * static_cast<size_t>(in->Bands));
    }
    if (region != nullptr) g_object_unref(region);
    if (!ok) {
        g_object_unref(out);
        return nullptr;
    }
    return out;
}

// The rotation and mirror of an image held in memory, and the fit's border.
bool finishGeometry(VipsImage*& image, const WbmpVipsGeometry& geometry) {
    VipsImage* out = nullptr;
    if (geometry.rotate != 0 || geometry.mirror) {
        VipsImage* held = pullToMemory(image);
        g_object_unref(image);
        image = held;
        if (image == nullptr) return false;
    }
    if (geometry.rotate != 0) {
        const VipsAngle angle = geometry.rotate == 90 ? VIPS_ANGLE_D90 : geometry.rotate == 180 ? VIPS_ANGLE_D180 : VIPS_ANGLE_D270;
        if (!step(image, vips_rot(image, &out, angle, nullptr), &out)) return false;
    }
    if (geometry.mirror) {
        if (!step(image, vips_flip(image, &out, VIPS_DIRECTION_HORIZONTAL, nullptr), &out)) return false;
    }
    if (geometry.mode == WbmpVipsFit &&
        (image->Xsize != static_cast<int>(geometry.width) || image->Ysize != static_cast<int>(geometry.height))) {
        const double bg[3] = {static_cast<double>(geometry.background), static_cast<double>(geometry.background),
                              static_cast<double>(geometry.background)};
        VipsArrayDouble* array = vips_array_double_new(bg, image->Bands < 3 ? image->Bands : 3);
        const int result = vips_gravity(image, &out, VIPS_COMPASS_DIRECTION_CENTRE, static_cast<int>(geometry.width),
                                        static_cast<int>(geometry.height), "extend", VIPS_EXTEND_BACKGROUND,
                                        "background", array, nullptr);
        vips_area_unref(VIPS_AREA(array));
        if (!step(image, result, &out)) return false;
    }
    return true;
}

// The box a rotated picture is fitted to before it is turned.
void thumbnailBox(const WbmpVipsGeometry& geometry, int& width, int& height) {
    const bool turned = geometry.rotate == 90 || geometry.rotate == 270;
    width = static_cast<int>(turned ? geometry.height : geometry.width);
    height = static_cast<int>(turned ? geometry.width : geometry.height);
}

// A damaged picture fails, truncated or not. vips_thumbnail's own fail_on
// does not reach its loader; the loader's options do.
const char kFailOnError[] = "fail_on=error";

VipsSize thumbnailSize(const WbmpVipsGeometry& geometry) {
    return geometry.mode == WbmpVipsResize ? VIPS_SIZE_FORCE : VIPS_SIZE_BOTH;
}

VipsInteresting thumbnailCrop(const WbmpVipsGeometry& geometry) {
    return geometry.mode == WbmpVipsFill ? VIPS_INTERESTING_CENTRE : VIPS_INTERESTING_NONE;
}

bool startReading(Reader* reader, uint32_t* width, uint32_t* height, uint32_t* bands) {
    reader->region = vips_region_new(reader->image);
    if (reader->region == nullptr) return false;
    *width = static_cast<uint32_t>(reader->image->Xsize);
    *height = static_cast<uint32_t>(reader->image->Ysize);
    *bands = static_cast<uint32_t>(reader->image->Bands);
    return true;
}

Reader* newReader() {
    Reader* reader = static_cast<Reader*>(g_malloc0(sizeof(Reader)));
    return reader;
}

bool checkStarted(char* message, size_t capacity) {
    pthread_once(&started, startVips);
    if (!startedOk) setMessage(message, capacity, "libvips could not be started");
    return startedOk;
}

// Reads a BMP whole into reader->blob, its declared size checked first.
bool readBmp(Reader* reader, uint64_t maxPixels, size_t& length, uint64_t& width, uint64_t& height, char* message,
             size_t capacity, const char* lead) {
    size_t room = 65536;
    uint64_t limit = 26;  // the header, until its size is known
    bool sized = false;
    uint8_t* blob = static_cast<uint8_t*>(g_malloc(room));
    reader->blob = blob;
    length = 0;
    for (;;) {
        if (!sized && length >= 26) {
            sized = true;
            bmpSize(blob, length, width, height);
            if (width == 0 || height == 0 || width * height > maxPixels) return true;  // refused by the caller
            limit = width * height * 4 + 65536;
        }
        if (length == room) {
            if (room >= limit) break;
            room = room * 2 < limit ? room * 2 : static_cast<size_t>(limit);
            blob = static_cast<uint8_t*>(g_realloc(blob, room));
            reader->blob = blob;
        }
        const size_t want = static_cast<size_t>(sized ? room - length : (limit > room ? room : limit) - length);
        const gint64 got = vips_source_read(reader->source, blob + length, want);
        if (got < 0) {
            vipsMessage(message, capacity, lead);
            return false;
        }
        if (got == 0) break;
        length += static_cast<size_t>(got);
    }
    if (!sized) {
        setMessage(message, capacity, "a damaged BMP file: its header is cut short");
        return false;
    }
    return true;
}

void* openFile(FILE* file, int regular, const uint8_t* head, size_t headBytes, uint64_t maxPixels,
                     const WbmpVipsGeometry* geometry, uint32_t* width, uint32_t* height, uint32_t* bands,
                     char* message, size_t capacity) {
    if (!checkStarted(message, capacity)) return nullptr;
    const Format format = sniff(head, headBytes);
    if (format == Unknown) {
        setMessage(message, capacity,
                   "not a picture of a format this tool reads (PBM, PGM, PPM, PNG, JPEG, WebP, GIF, TIFF, BMP, SVG, "
                   "WBMP)");
        return nullptr;
    }
    char lead[80];
    snprintf(lead, sizeof lead, "cannot read the %s file", formatName(format));
    Reader* reader = newReader();
    reader->format = format;
    if (regular) {
        // libvips reads the descriptor from its start, with seeks and maps.
        const int fd = fileno(file);
        reader->source = lseek(fd, 0, SEEK_SET) == 0 ? vips_source_new_from_descriptor(fd) : nullptr;
    } else {
        VipsSourceCustom* custom = vips_source_custom_new();
        if (custom != nullptr) g_signal_connect(custom, "read", G_CALLBACK(readFeed), file);
        reader->source = custom != nullptr ? VIPS_SOURCE(custom) : nullptr;
    }
    if (reader->source == nullptr) {
        vipsMessage(message, capacity, lead);
        closeReader(reader);
        return nullptr;
    }

    // The declared size, before any pixel: from the header for BMP, else
    // from the loader's header pass.
    uint64_t declaredWidth = 0, declaredHeight = 0;
    VipsImage* header = nullptr;
    if (format != Bmp) {
        const char* loader = vips_foreign_find_load_source(reader->source);
        if (loader == nullptr || strcmp(loader, loaderFor(format)) != 0) {
            vips_error_clear();
            snprintf(lead, sizeof lead, "a damaged %s file, or not one", formatName(format));
            setMessage(message, capacity, lead);
            closeReader(reader);
            return nullptr;
        }
        header = vips_image_new_from_source(reader->source, "", "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                            VIPS_FAIL_ON_ERROR, nullptr);
        if (header == nullptr) {
            vipsMessage(message, capacity, lead);
            closeReader(reader);
            return nullptr;
        }
        declaredWidth = static_cast<uint64_t>(header->Xsize);
        declaredHeight = static_cast<uint64_t>(header->Ysize);
    }
    // ImageMagick reads BMP from memory: its header first, for the size,
    // then at most what a 32-bit BMP of that size takes, with room for a
    // palette.
    size_t blobLength = 0;
    if (format == Bmp && !readBmp(reader, maxPixels, blobLength, declaredWidth, declaredHeight, message, capacity, lead)) {
        closeReader(reader);
        return nullptr;
    }
    if (declaredWidth * declaredHeight > maxPixels || declaredWidth == 0 || declaredHeight == 0) {
        if (declaredWidth == 0 || declaredHeight == 0)
            snprintf(message, capacity, "a damaged %s file: it declares %llu x %llu pixels", formatName(format),
                     static_cast<unsigned long long>(declaredWidth), static_cast<unsigned long long>(declaredHeight));
        else
            snprintf(message, capacity,
                     "the image has %llu x %llu pixels, more than the limit of %llu (--max-pixels raises it)",
                     static_cast<unsigned long long>(declaredWidth), static_cast<unsigned long long>(declaredHeight),
                     static_cast<unsigned long long>(maxPixels));
        if (header != nullptr) g_object_unref(header);
        closeReader(reader);
        return nullptr;
    }

    VipsImage* image = nullptr;
    int result = 0;
    bool grey = false;  // already through toSamples
    if (format == Bmp) {
        void* blob = reader->blob;
        const size_t length = blobLength;
        if (geometry->mode == WbmpVipsAsIs) {
            image = vips_image_new_from_buffer(blob, length, "", "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
            result = image == nullptr ? -1 : 0;
        } else {
            int boxWidth = 0, boxHeight = 0;
            thumbnailBox(*geometry, boxWidth, boxHeight);
            result = vips_thumbnail_buffer(blob, length, &image, boxWidth, "height", boxHeight, "size",
                                           thumbnailSize(*geometry), "crop", thumbnailCrop(*geometry),
                                           "option_string", kFailOnError, nullptr);
        }
        if (result == 0 && (static_cast<uint64_t>(image->Xsize) != declaredWidth ||
                            static_cast<uint64_t>(image->Ysize) != declaredHeight) &&
            geometry->mode == WbmpVipsAsIs) {
            snprintf(message, capacity, "a damaged BMP file: its header and its image disagree on the size");
            g_object_unref(image);
            closeReader(reader);
            return nullptr;
        }
    } else if (geometry->mode == WbmpVipsAsIs) {
        image = header;
        header = nullptr;
        // The recorded orientation turns the picture upright; that needs it
        // whole, so it is held grey (one byte a pixel) first.
        const int orientation = vips_image_get_orientation(image);
        if (orientation > 1) {
            result = toSamples(image, geometry->background) ? 0 : -1;
            grey = true;
            if (result == 0) {
                VipsImage* held = pullToMemory(image);
                g_object_unref(image);
                image = held;
                if (image != nullptr) vips_image_set_int(image, VIPS_META_ORIENTATION, orientation);
                VipsImage* out = nullptr;
                result = image == nullptr ? -1 : vips_autorot(image, &out, nullptr);
                if (image != nullptr) g_object_unref(image);
                image = result == 0 ? out : nullptr;
            }
        }
    } else {
        g_object_unref(header);
        header = nullptr;
        int boxWidth = 0, boxHeight = 0;
        thumbnailBox(*geometry, boxWidth, boxHeight);
        result = vips_thumbnail_source(reader->source, &image, boxWidth, "height", boxHeight, "size",
                                       thumbnailSize(*geometry), "crop", thumbnailCrop(*geometry),
                                       "option_string", kFailOnError, nullptr);
    }
    if (header != nullptr) g_object_unref(header);
    if (result != 0 || image == nullptr || (!grey && !toSamples(image, geometry->background))) {
        vipsMessage(message, capacity, lead);
        if (image != nullptr) g_object_unref(image);
        closeReader(reader);
        return nullptr;
    }
    if (geometry->mode != WbmpVipsAsIs) {
        // The display-sized result is made at once.
        VipsImage* held = pullToMemory(image);
        g_object_unref(image);
        image = held;
    }
    if (image == nullptr || !finishGeometry(image, *geometry)) {
        vipsMessage(message, capacity, lead);
        if (image != nullptr) g_object_unref(image);
        closeReader(reader);
        return nullptr;
    }
    reader->image = image;
    if (!startReading(reader, width, height, bands)) {
        vipsMessage(message, capacity, lead);
        closeReader(reader);
        return nullptr;
    }
    return reader;
}

// The tool's own rows as a libvips image, each row pulled once, in order.
struct RowFeed {
    int (*pull)(void* context, uint8_t* row);
    void* context;
    int width;
    int nextRow;
    bool failed;
    GMutex lock;
    uint8_t* row;
};

int generateRows(VipsRegion* region, void*, void* a, void*, gboolean*) {
    RowFeed* feed = static_cast<RowFeed*>(a);
    const VipsRect& want = region->valid;
    g_mutex_lock(&feed->lock);
    int result = 0;
    for (int y = want.top; y < want.top + want.height; ++y) {
        // The last row is kept: a shrink asks for it again at the bottom edge.
        if (!feed->failed && y == feed->nextRow) {
            if (feed->pull(feed->context, feed->row) == 0) {
                feed->failed = true;
                vips_error("wbmp", "cannot read the rows");
            } else {
                ++feed->nextRow;
            }
        } else if (!feed->failed && y != feed->nextRow - 1) {
            vips_error("wbmp", "rows were asked for out of order");
            feed->failed = true;
        }
        if (feed->failed) {
            result = -1;
            break;
        }
        memcpy(VIPS_REGION_ADDR(region, want.left, y), feed->row + want.left, static_cast<size_t>(want.width));
    }
    g_mutex_unlock(&feed->lock);
    return result;
}

void* openRows(int (*pull)(void* context, uint8_t* row), void* context, uint32_t width, uint32_t height,
               const WbmpVipsGeometry* geometry, uint32_t* outWidth, uint32_t* outHeight, uint32_t* bands,
               char* message, size_t capacity) {
    if (!checkStarted(message, capacity)) return nullptr;
    const char* lead = "cannot resample the image";
    RowFeed feed;
    feed.pull = pull;
    feed.context = context;
    feed.width = static_cast<int>(width);
    feed.nextRow = 0;
    feed.failed = false;
    g_mutex_init(&feed.lock);
    feed.row = static_cast<uint8_t*>(g_malloc(width));
    VipsImage* rows = vips_image_new();
    vips_image_init_fields(rows, static_cast<int>(width), static_cast<int>(height), 1, VIPS_FORMAT_UCHAR,
                           VIPS_CODING_NONE, VIPS_INTERPRETATION_B_W, 1.0, 1.0);
    VipsImage* image = nullptr;
    VipsImage* out = nullptr;
    bool ok = vips_image_pipelinev(rows, VIPS_DEMAND_STYLE_THINSTRIP, nullptr) == 0 &&
              vips_image_generate(rows, nullptr, generateRows, nullptr, &feed, nullptr) == 0;
    image = rows;
    int boxWidth = 0, boxHeight = 0;
    thumbnailBox(*geometry, boxWidth, boxHeight);
    if (ok && geometry->mode != WbmpVipsAsIs) {
        // What shrink-on-load does for a file: a box average by whole
        // factors that leaves at least twice the size, as the rows stream
        // by (each pulled once), before the finer resampling.
        double scaleX = static_cast<double>(boxWidth) / width, scaleY = static_cast<double>(boxHeight) / height;
        if (geometry->mode == WbmpVipsFit) scaleX = scaleY = scaleX < scaleY ? scaleX : scaleY;
        if (geometry->mode == WbmpVipsFill) scaleX = scaleY = scaleX > scaleY ? scaleX : scaleY;
        const int shrinkX = static_cast<int>(1.0 / scaleX / 2.0), shrinkY = static_cast<int>(1.0 / scaleY / 2.0);
        if (shrinkX > 1 || shrinkY > 1)
            ok = step(image, vips_shrink(image, &out, shrinkX > 1 ? shrinkX : 1, shrinkY > 1 ? shrinkY : 1, nullptr),
                      &out);
    }
    // Every row is pulled here, while `feed` lives.
    if (ok) {
        VipsImage* held = pullToMemory(image);
        g_object_unref(image);
        image = held;
        ok = image != nullptr;
    }
    if (ok && geometry->mode != WbmpVipsAsIs) {
        ok = step(image, vips_thumbnail_image(image, &out, boxWidth, "height", boxHeight, "size",
                                              thumbnailSize(*geometry), "crop", thumbnailCrop(*geometry), nullptr),
                  &out);
        if (ok) {
            VipsImage* held = pullToMemory(image);
            g_object_unref(image);
            image = held;
            ok = image != nullptr;
        }
    }
    ok = ok && finishGeometry(image, *geometry);
    g_free(feed.row);
    g_mutex_clear(&feed.lock);
    if (!ok) {
        vipsMessage(message, capacity, lead);
        if (image != nullptr) g_object_unref(image);
        return nullptr;
    }
    Reader* reader = newReader();
    reader->image = image;
    if (!startReading(reader, outWidth, outHeight, bands)) {
        vipsMessage(message, capacity, lead);
        closeReader(reader);
        return nullptr;
    }
    return reader;
}

// Rows are computed a strip at a time, in order.
const int kStripRows = 16;

int readRow(void* handle, uint8_t* row, char* message, size_t capacity) {
    Reader* reader = static_cast<Reader*>(handle);
    VipsImage* image = reader->image;
    if (reader->nextRow >= image->Ysize) {
        setMessage(message, capacity, "all rows have been read");
        return 0;
    }
    if (reader->nextRow >= reader->stripTop + reader->stripRows) {
        VipsRect strip;
        strip.left = 0;
        strip.top = reader->nextRow;
        strip.width = image->Xsize;
        strip.height = image->Ysize - reader->nextRow < kStripRows ? image->Ysize - reader->nextRow : kStripRows;
        if (vips_region_prepare(reader->region, &strip) != 0) {
            char lead[80];
            snprintf(lead, sizeof lead, "cannot read the %s file", formatName(reader->format));
            vipsMessage(message, capacity, reader->format == Unknown ? "cannot resample the image" : lead);
            return 0;
        }
        reader->stripTop = strip.top;
        reader->stripRows = strip.height;
    }
    memcpy(row, VIPS_REGION_ADDR(reader->region, 0, reader->nextRow),
           static_cast<size_t>(image->Xsize) * static_cast<size_t>(image->Bands));
    ++reader->nextRow;
    return 1;
}

const WbmpVipsModule kModule = {
    WBMP_VIPS_MODULE_VERSION, openFile, openRows, readRow, closeReader,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const WbmpVipsModule* wbmpVipsModule(void) { return &kModule; }
