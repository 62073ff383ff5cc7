// SPDX-License-Identifier: MIT
// The wbmp tool on photos, as whole processes: a 4000x3000 JPEG to a
// 296x128 Atkinson-dithered C header against ImageMagick's convert and
// libvips's vipsthumbnail doing the same load and resize (and djpeg's
// scaled decode, the entropy decoding no reader avoids), run by turns; the
// peak memory of the photo case and of a 12000x12000 JPEG fitted to 800x480
// against a 400x300 one. The pictures are made by ImageMagick and libvips.
#ifndef WBMP_BENCH_PICTURES_H
#define WBMP_BENCH_PICTURES_H

#include <string>

namespace bench {

// The section of the report: its tables and goals, or why it is missing.
// `tool` is the wbmp program, `folder` a scratch folder; `smoke` runs each
// program a few times only and judges no goal.
std::string measurePictures(const std::string& tool, const std::string& folder, bool smoke);

}  // namespace bench

#endif
