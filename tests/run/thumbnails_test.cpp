// Thumbnails for the map: the Exif thumbnail or the DCT-scaled decode, and
// the desktop's thumbnail cache as other readers see it (md5sum for the file
// name, GDAL's PNG driver for the text chunks).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

#include "common/error.h"
#include "common/md5.h"
#include "common/png_codec.h"
#include "run/thumbnails.h"
#include "test_support.h"

namespace ortholay {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Runs a command through the shell and returns what it printed to standard output in out. It gives
// the exit status, or -1 when popen fails or the command did not exit normally. out is cleared
// only after popen succeeds.
int Shell(const std::string& command, std::string* out) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char buffer[4096];
    std::size_t n;
    out->clear();
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out->append(buffer, n);
    }
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Packs width * height pixels of one colour as RGB triples, three bytes per pixel.
std::vector<std::uint8_t> Solid(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::vector<std::uint8_t> rgb;
    for (int i = 0; i < width * height; ++i) {
        rgb.insert(rgb.end(), {r, g, b});
    }
    return rgb;
}

// `photo` with an Exif block holding `thumbnail` as IFD1's JPEG, in the
// byte order a camera chose.
std::vector<std::uint8_t> WithExifThumbnail(const std::vector<std::uint8_t>& photo,
                                            const std::vector<std::uint8_t>& thumbnail,
                                            bool bigEndian) {
    std::vector<std::uint8_t> tiff;
    // u16 writes the low 16 bits in the chosen order. u32 writes two such halves, the high one
    // first for MM and the low one first for II. For example, 0x00010002 becomes 00 01 00 02 or 02
    // 00 01 00.
    const auto u16 = [&](std::uint32_t v) {
        if (bigEndian) {
            tiff.insert(tiff.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
        } else {
            tiff.insert(tiff.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
        }
    };
    const auto u32 = [&](std::uint32_t v) {
        if (bigEndian) {
            u16(v >> 16);
            u16(v & 0xFFFF);
        } else {
            u16(v & 0xFFFF);
            u16(v >> 16);
        }
    };
    // The byte-order mark, then 42, written in that same order.
    if (bigEndian) {
        tiff.insert(tiff.end(), {'M', 'M', 0, 42});
    } else {
        tiff.insert(tiff.end(), {'I', 'I', 42, 0});
    }
    // IFD0 starts right after the 8-byte header. Offsets here count from the start of the TIFF
    // block.
    u32(8);
    // IFD0: one entry (an orientation), then the offset of IFD1.
    u16(1);
    // Tag 0x0112, type 3 with count 1, and the value 1 padded by a zero SHORT to fill the
    // four-byte value field.
    u16(0x0112);
    u16(3);
    u32(1);
    u16(1);
    u16(0);
    // The header (8), the entry count (2), one 12-byte entry and the 4-byte next offset give 26.
    const std::uint32_t ifd1 = 8 + 2 + 12 + 4;
    u32(ifd1);
    // IFD1: compression 6 (JPEG), the thumbnail's offset and length.
    u16(3);
    u16(0x0103);
    u16(3);
    u32(1);
    u16(6);
    u16(0);
    // The thumbnail follows IFD1: 26 + 2 + 3 * 12 + 4 = 68 bytes from the TIFF start.
    const std::uint32_t data = ifd1 + 2 + 3 * 12 + 4;
    u16(0x0201);
    u16(4);
    u32(1);
    u32(data);
    u16(0x0202);
    u16(4);
    u32(1);
    u32(static_cast<std::uint32_t>(thumbnail.size()));
    // A next-IFD offset of 0 ends the chain after IFD1.
    u32(0);
    tiff.insert(tiff.end(), thumbnail.begin(), thumbnail.end());
    std::vector<std::uint8_t> app1 = {0xFF, 0xE1};
    // The segment length counts its own two bytes, the six-byte identifier and the TIFF block, but
    // not the marker. It is written high byte first in two bytes, so the total must stay below
    // 65536.
    const std::size_t length = 2 + 6 + tiff.size();
    app1.push_back(std::uint8_t(length >> 8));
    app1.push_back(std::uint8_t(length));
    app1.insert(app1.end(), {'E', 'x', 'i', 'f', 0, 0});
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    // The segment goes right after the photograph's first two bytes, ahead of all its other
    // segments.
    std::vector<std::uint8_t> out(photo.begin(), photo.begin() + 2);
    out.insert(out.end(), app1.begin(), app1.end());
    out.insert(out.end(), photo.begin() + 2, photo.end());
    return out;
}

// Baseline at quality 95 keeps solid colours close to the requested levels for the mean checks
// below.
std::vector<std::uint8_t> Jpeg(const std::vector<std::uint8_t>& rgb, int width, int height) {
    return testing::EncodeFixtureJpeg(rgb, width, height, testing::JpegKind::Baseline, 95);
}

// Averages one channel (0 red, 1 green, 2 blue) over packed RGB pixels, three bytes each.
double MeanChannel(const RgbImage& image, int channel) {
    double sum = 0;
    const std::size_t n = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    for (std::size_t i = 0; i < n; ++i) {
        sum += image.pixels[i * 3 + static_cast<std::size_t>(channel)];
    }
    return sum / static_cast<double>(n);
}

TEST(Thumbnails, Md5MatchesRfc1321) {
    // Each row pairs an input text with its expected digest in lowercase hex.
    const std::pair<const char*, const char*> rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // 55 and 56 bytes: the length just fits the last block, or does not.
        {"0123456789012345678901234567890123456789012345678901234", "6e7a4fc92eb1c3f6e652425bcc8d44b5"},
        {"01234567890123456789012345678901234567890123456789012345", "8af270b2847610e742b0791b53648c09"},
        {"0123456789012345678901234567890123456789012345678901234567890123",
         "7f7bfd348709deeaace19e3f535f8c54"},
    };
    for (const auto& [text, digest] : rows) {
        EXPECT_EQ(Md5Hex(text), digest) << '"' << text << '"';
    }
}

TEST(Thumbnails, UrisAreEscapedAsTheDesktopEscapesThem) {
    // The rows escape spaces, '#' and '%', resolve "." and "..", and escape each UTF-8 byte of
    // non-ASCII names. The listed punctuation is kept as it is.
    const std::pair<const char*, const char*> rows[] = {
        {"/data/a01.jpg", "file:///data/a01.jpg"},
        {"/data/a b/x.jpg", "file:///data/a%20b/x.jpg"},
        {"/data/#1%.jpg", "file:///data/%231%25.jpg"},
        {"/data/./old/../a.jpg", "file:///data/a.jpg"},
        {"/航照/a.jpg", "file:///%E8%88%AA%E7%85%A7/a.jpg"},
        {"/k/!$&'()*+,-.:=@_~.jpg", "file:///k/!$&'()*+,-.:=@_~.jpg"},
    };
    for (const auto& [path, uri] : rows) {
        EXPECT_EQ(FileUri(path), uri);
    }
}

TEST(Thumbnails, CacheFolderFollowsXdgCacheHome) {
    struct Row {
        const char* cache;
        const char* home;
        const char* folder;
    } rows[] = {
        {"/c", "/h", "/c/thumbnails"},
        {nullptr, "/h", "/h/.cache/thumbnails"},
        {"relative", "/h", "/h/.cache/thumbnails"},  // a relative XDG_CACHE_HOME is ignored
        {"", "/h", "/h/.cache/thumbnails"},
        {nullptr, nullptr, ""},
    };
    for (const Row& row : rows) {
        // The lookup stands in for the environment, so each row sets XDG_CACHE_HOME and HOME
        // without touching the process. A null return means unset.
        const std::string folder = DefaultThumbnailFolder([&](const char* name) -> const char* {
            return std::string(name) == "XDG_CACHE_HOME" ? row.cache
                   : std::string(name) == "HOME"         ? row.home
                                                         : nullptr;
        });
        EXPECT_EQ(folder, row.folder);
    }
}

// The Exif thumbnail is taken when it shows the photograph (either byte
// order); one of other proportions, or a damaged one, is passed over for
// the photograph's own pixels.
TEST(Thumbnails, ExifThumbnailWhenItShowsThePhotograph) {
    const int width = 640;
    const int height = 480;
    // The photograph is green and the Exif thumbnails red, so the mean colour shows which source
    // the thumbnail came from.
    const std::vector<std::uint8_t> photo = Jpeg(Solid(width, height, 20, 200, 30), width, height);
    const std::vector<std::uint8_t> red43 = Jpeg(Solid(160, 120, 220, 10, 10), 160, 120);
    const std::vector<std::uint8_t> redSquare = Jpeg(Solid(120, 120, 220, 10, 10), 120, 120);
    std::vector<std::uint8_t> damaged = red43;
    // The damaged copy keeps only the first 20 bytes of the red thumbnail's JPEG.
    damaged.resize(20);
    // Every row expects 128 x 96, the 640 x 480 proportions with the longer side at 128. That
    // holds even when the Exif thumbnail used is 160 x 120.
    struct Row {
        const char* name;
        std::vector<std::uint8_t> file;
        ThumbnailSource source;
        int width;
        int height;
    } rows[] = {
        {"exif II", WithExifThumbnail(photo, red43, false), ThumbnailSource::Exif, 128, 96},
        {"exif MM", WithExifThumbnail(photo, red43, true), ThumbnailSource::Exif, 128, 96},
        {"square exif of a 4:3 photograph", WithExifThumbnail(photo, redSquare, false),
         ThumbnailSource::Scaled, 128, 96},
        {"damaged exif", WithExifThumbnail(photo, damaged, false), ThumbnailSource::Scaled, 128, 96},
        {"no exif", photo, ThumbnailSource::Scaled, 128, 96},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir scratch;
        testing::WriteBytes(scratch.file("p.jpg"), row.file);
        const Thumbnail thumbnail = MakeThumbnail(scratch.file("p.jpg"));
        EXPECT_EQ(thumbnail.source, row.source);
        EXPECT_EQ(thumbnail.image.width, row.width);
        EXPECT_EQ(thumbnail.image.height, row.height);
        // photoWidth and photoHeight report the photograph, whichever source gave the pixels.
        EXPECT_EQ(thumbnail.photoWidth, width);
        EXPECT_EQ(thumbnail.photoHeight, height);
        const bool red = row.source == ThumbnailSource::Exif;
        // Six levels allow for JPEG rounding of the solid colours.
        EXPECT_NEAR(MeanChannel(thumbnail.image, 0), red ? 220 : 20, 6);
        EXPECT_NEAR(MeanChannel(thumbnail.image, 1), red ? 10 : 200, 6);
    }
}

// The scaled decode shows the photograph: each thumbnail pixel is the mean
// of the photograph's pixels it covers, give or take the decode's rounding,
// in the test pattern's smooth red and green ramps (its blue is a
// checkerboard of 16-pixel squares, whose edges a reduced decode places
// within a few pixels).
TEST(Thumbnails, ScaledDecodeAveragesThePhotograph) {
    const struct {
        int width;
        int height;
        testing::JpegKind kind;
    } rows[] = {
        {2048, 1536, testing::JpegKind::Baseline},  // 1/8: 256 x 192, averaged to 128 x 96
        {1000, 300, testing::JpegKind::Progressive},
        {300, 1000, testing::JpegKind::Grayscale},
        {100, 60, testing::JpegKind::Baseline},  // smaller than a thumbnail: kept
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.width) + " x " + std::to_string(row.height));
        ScratchDir scratch;
        testing::WritePhoto(scratch.str(), "p", row.width, row.height, row.kind);
        const Thumbnail thumbnail = MakeThumbnail(scratch.file("p.jpg"));
        // The longer side goes to 128, never enlarged, rounded to nearest. For example, 1000 x 300
        // gives scale 0.128 and 128 x 38.4, so 38; 100 x 60 keeps scale 1.
        const int longer = std::max(row.width, row.height);
        const double scale = std::min(1.0, 128.0 / longer);
        EXPECT_EQ(thumbnail.image.width, static_cast<int>(row.width * scale + 0.5));
        EXPECT_EQ(thumbnail.image.height, static_cast<int>(row.height * scale + 0.5));
        int w = 0;
        int h = 0;
        // A full-size reference decode of the same file supplies the means to compare.
        const std::vector<std::uint8_t> full =
            testing::DecodeFixtureJpeg(testing::ReadBytes(scratch.file("p.jpg")), &w, &h);
        double worst = 0;
        // Every seventh thumbnail pixel in each direction is sampled.
        for (int ty = 0; ty < thumbnail.image.height; ty += 7) {
            for (int tx = 0; tx < thumbnail.image.width; tx += 7) {
                // A thumbnail pixel covers source columns tx * w / tw up to (tx + 1) * w / tw, at
                // least one wide. For 2048 columns onto 128, pixel 3 covers 48 to 63; rows work
                // the same way.
                const int x0 = tx * w / thumbnail.image.width;
                const int x1 = std::max(x0 + 1, (tx + 1) * w / thumbnail.image.width);
                const int y0 = ty * h / thumbnail.image.height;
                const int y1 = std::max(y0 + 1, (ty + 1) * h / thumbnail.image.height);
                // Only red and green, the smooth ramps; blue's checkerboard edges may shift in a
                // reduced decode.
                for (int c = 0; c < 2; ++c) {
                    double sum = 0;
                    for (int y = y0; y < y1; ++y) {
                        for (int x = x0; x < x1; ++x) {
                            sum += full[(static_cast<std::size_t>(y) * w + x) * 3 + c];
                        }
                    }
                    const double mean = sum / ((y1 - y0) * (x1 - x0));
                    const double got =
                        thumbnail.image.pixels[(static_cast<std::size_t>(ty) * thumbnail.image.width + tx) * 3 + c];
                    worst = std::max(worst, std::abs(mean - got));
                }
            }
        }
        EXPECT_LT(worst, 6) << "levels off the photograph's mean";
    }
}

// A truncated file and plain text both fail as JpegError. A missing file fails as FileOpenError
// instead, so opening and decoding failures stay apart.
TEST(Thumbnails, DamagedPhotographsFailWithTheirError) {
    ScratchDir scratch;
    testing::WritePhoto(scratch.str(), "p", 256, 256);
    std::vector<std::uint8_t> bytes = testing::ReadBytes(scratch.file("p.jpg"));
    bytes.resize(bytes.size() / 2);
    testing::WriteBytes(scratch.file("cut.jpg"), bytes);
    testing::WriteText(scratch.file("text.jpg"), "not a photograph");
    EXPECT_THROW(MakeThumbnail(scratch.file("cut.jpg")), JpegError);
    EXPECT_THROW(MakeThumbnail(scratch.file("text.jpg")), JpegError);
    EXPECT_THROW(MakeThumbnail(scratch.file("missing.jpg")), FileOpenError);
}

TEST(Thumbnails, CacheIsTheDesktopsAndIsCheckedAgainstTheFile) {
    ScratchDir scratch;
    testing::WritePhoto(scratch.str(), "p", 512, 384);
    const std::string photo = scratch.file("p.jpg");
    const ThumbnailCache cache(scratch.file("thumbnails"));

    const Thumbnail made = LoadThumbnail(photo, cache);
    EXPECT_EQ(made.source, ThumbnailSource::Scaled);
    // Named by the MD5 of the URI, as md5sum has it.
    std::string md5;
    // printf %s hashes the URI without a trailing newline. The first 32 characters of md5sum's
    // output are the hex digest that names the file under normal/.
    ASSERT_EQ(Shell("printf %s '" + FileUri(photo) + "' | md5sum", &md5), 0);
    const std::string file = scratch.file("thumbnails/normal/" + md5.substr(0, 32) + ".png");
    EXPECT_EQ(cache.PathFor(photo), file);
    ASSERT_TRUE(fs::exists(file));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The cached file is readable only by its owner, and its folder is open only to its owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(scratch.file("thumbnails/normal").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // GDAL's PNG driver reads the picture and the tEXt chunks (its
    // metadata names put "__" for "::").
    std::string gdal;
    // Standard error is merged so that gdalinfo's messages appear in the failure text.
    ASSERT_EQ(Shell("gdalinfo '" + file + "' 2>&1", &gdal), 0) << gdal;
    EXPECT_NE(gdal.find("Size is 128, 96"), std::string::npos) << gdal;
    EXPECT_NE(gdal.find("Thumb__URI=" + FileUri(photo)), std::string::npos) << gdal;
    // The expected MTime is the photograph's modification time in whole seconds since the epoch,
    // converted to the system clock.
    const auto mtime = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::file_clock::to_sys(fs::last_write_time(photo))
                               .time_since_epoch())
                           .count();
    EXPECT_NE(gdal.find("Thumb__MTime=" + std::to_string(mtime)), std::string::npos) << gdal;
    EXPECT_NE(gdal.find("Thumb__Image__Width=512"), std::string::npos) << gdal;

    // The second load is served from the cache with the same pixels.
    const Thumbnail again = LoadThumbnail(photo, cache);
    EXPECT_EQ(again.source, ThumbnailSource::Cache);
    EXPECT_EQ(again.image.pixels, made.image.pixels);

    // The photograph changed since: the cached thumbnail is stale.
    fs::last_write_time(photo, fs::last_write_time(photo) + std::chrono::seconds(5));
    EXPECT_FALSE(cache.Find(photo).has_value());
    // The first load after that decodes and stores again, so the next one is a cache hit.
    EXPECT_EQ(LoadThumbnail(photo, cache).source, ThumbnailSource::Scaled);
    EXPECT_EQ(LoadThumbnail(photo, cache).source, ThumbnailSource::Cache);

    // Another file's thumbnail under this name, or a damaged one, is no hit.
    testing::WritePhoto(scratch.str(), "q", 64, 64);
    // The copy sits at q's path but carries p's texts.
    fs::copy_file(cache.PathFor(photo), cache.PathFor(scratch.file("q.jpg")));
    EXPECT_FALSE(cache.Find(scratch.file("q.jpg")).has_value());
    std::vector<std::uint8_t> png = testing::ReadBytes(file);
    // Dropping the last 30 bytes damages the stored PNG.
    png.resize(png.size() - 30);
    testing::WriteBytes(file, png);
    EXPECT_FALSE(cache.Find(photo).has_value());
}

// A cache that cannot be written costs the time, not the picture.
TEST(Thumbnails, UnwritableCacheStillGivesTheThumbnail) {
    ScratchDir scratch;
    testing::WritePhoto(scratch.str(), "p", 256, 256);
    // A file where the cache's folder should be.
    testing::WriteText(scratch.file("thumbnails"), "");
    // The folder path names a plain file, so nothing can be created under it.
    const ThumbnailCache cache(scratch.file("thumbnails"));
    const Thumbnail thumbnail = LoadThumbnail(scratch.file("p.jpg"), cache);
    EXPECT_EQ(thumbnail.image.width, 128);
    // Store reports the failed write by returning false, and the load above still gave the
    // picture.
    EXPECT_FALSE(cache.Store(scratch.file("p.jpg"), thumbnail.image, 256, 256));
    // Nothing was stored, so each load decodes again.
    EXPECT_EQ(LoadThumbnail(scratch.file("p.jpg"), cache).source, ThumbnailSource::Scaled);
    // And no cache at all.
    EXPECT_EQ(LoadThumbnail(scratch.file("p.jpg"), ThumbnailCache("")).source, ThumbnailSource::Scaled);
}

TEST(Thumbnails, PngRoundTripsPixelsAndTexts) {
    RgbImage image;
    image.width = 3;
    image.height = 2;
    // Six pixels, including 0 and 255 levels, so clipping or channel order would show.
    image.pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 250, 251, 252, 0, 0, 0, 255, 255, 255};
    const std::map<std::string, std::string> texts = {{"Thumb::URI", "file:///a.jpg"}, {"Thumb::MTime", "1"}};
    const std::vector<std::uint8_t> png = EncodePng(image, texts);
    const PngImage back = DecodePng(png.data(), png.size(), "x.png");
    EXPECT_EQ(back.image.pixels, image.pixels);
    EXPECT_EQ(back.texts, texts);
    // Half the bytes must fail as PngError.
    EXPECT_THROW(DecodePng(png.data(), png.size() / 2, "x.png"), PngError);
    EXPECT_THROW(DecodePng(png.data(), png.size(), "x.png", 5), PngError);

    // A text chunk whose length claims nearly 2 GB in a file of a hundred
    // bytes is refused for its length, before anything that size is
    // allocated (otherwise the read gets that far and fails at the file's end).
    std::vector<std::uint8_t> damaged(png.begin(), png.begin() + 33);  // signature and IHDR
    // A length field, the tEXt type and the start of a keyword; no data or CRC follows.
    const std::uint8_t bigText[] = {0x7F, 0xFF, 0xFF, 0xF0, 't', 'E', 'X', 't', 'T', 'h', 'u', 'm', 'b'};
    damaged.insert(damaged.end(), std::begin(bigText), std::end(bigText));
    try {
        DecodePng(damaged.data(), damaged.size(), "x.png");
        ADD_FAILURE() << "a chunk longer than its file was read";
    } catch (const PngError& e) {
        // The error must not be the early-end one, showing that the length was refused before any
        // read.
        EXPECT_EQ(std::string(e.what()).find("ends early"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace ortholay
