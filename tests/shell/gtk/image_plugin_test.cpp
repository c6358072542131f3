// The image commands: pictures decoded, kept by id and read back, within
// their limits and the file system's scope.
#include "shell/gtk/image_plugin.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "shell/gtk/plugin_fixture.h"

namespace pexora::shell {
namespace {

using Json = PluginJson;
using test::ShellPluginsTest;
using ::testing::HasSubstr;

// A 3 by 2 picture whose pixels tell their place, encoded as the type says
// ("png", "ico").
std::vector<unsigned char> encoded(const char* type) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 3, 2);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      // Rows are stepped by the rowstride, as a pixbuf may pad a row past its 3 * 4 = 12 bytes of
      // pixels.
      guchar* p = pixels + y * stride + x * 4;
      // Red gives the column and green the row, so swapped axes or channels would show: the pixel
      // at x 2, y 1 is 20, 101, 7, 255.
      p[0] = static_cast<guchar>(10 * x);
      p[1] = static_cast<guchar>(100 + y);
      p[2] = 7;
      p[3] = 255;
    }
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  // The first nullptr asks for no error details, the second ends the list of save options. The
  // buffer is allocated by the library and must go back through g_free() once its bytes are
  // copied.
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, nullptr, nullptr));
  std::vector<unsigned char> out(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return out;
}

// The CRC-32 that PNG chunks carry, worked out bit by bit: the register starts as all ones and is
// inverted at the end.
std::uint32_t crc32(const unsigned char* data, std::size_t size) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in only when a 1 is shifted out.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A real PNG whose header claims the size, its checksum made to match.
std::vector<unsigned char> claiming(std::uint32_t width, std::uint32_t height) {
  std::vector<unsigned char> png = encoded("png");
  auto put = [&](std::size_t at, std::uint32_t v) {
    // PNG numbers are big-endian: 60000 is written as 00 00 EA 60.
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
  };
  // The 8-byte signature and the 4-byte chunk length come first, so "IHDR" starts at 12, the width
  // at 16, the height at 20 and the checksum at 29. Both sizes must be in place before the
  // checksum is taken over them.
  put(16, width);
  put(20, height);
  put(29, crc32(png.data() + 12, 17));  // over "IHDR" and its 13 bytes
  return png;
}

Json bytes_json(const std::vector<unsigned char>& bytes) {
  Json out = Json::array();
  for (unsigned char b : bytes) out.push_back(b);
  return out;
}

class ImagePluginTest : public ShellPluginsTest {};

TEST_F(ImagePluginTest, PicturesAreDecodedToRgbaAndKeptById) {
  for (const char* type : {"png", "ico"}) {
    Json rid = ok("plugin:image|from_bytes", {{"bytes", bytes_json(encoded(type))}});
    ASSERT_TRUE(rid.is_number_integer()) << type;
    EXPECT_EQ(ok("plugin:image|size", {{"rid", rid}}).dump(), R"({"width":3,"height":2})") << type;
    const Json rgba = ok("plugin:image|rgba", {{"rid", rid}});
    // 3 * 2 pixels of 4 bytes each, with no row padding left in the answer.
    ASSERT_EQ(rgba.size(), 24u) << type;
    // The last pixel of the second row.
    EXPECT_EQ(Json(std::vector<Json>(rgba.end() - 4, rgba.end())), Json({20, 101, 7, 255})) << type;
    ok("plugin:resources|close", {{"rid", rid}});
    EXPECT_THAT(refused("plugin:image|size", {{"rid", rid}}), HasSubstr("invalid"));
  }

  Json made =
      ok("plugin:image|new", {{"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}, {"width", 2}, {"height", 1}});
  EXPECT_EQ(ok("plugin:image|rgba", {{"rid", made}}), Json({1, 2, 3, 4, 5, 6, 7, 8}));
  // The resource table is one: an image is no file to read from.
  EXPECT_THAT(refused("plugin:fs|read", {{"rid", made}, {"len", 1}}), HasSubstr("invalid"));
}

TEST_F(ImagePluginTest, BadPicturesAreRefusedWithTheirReason) {
  struct Case {
    std::string key;
    Json args;
    std::string reason;
  };
  std::vector<unsigned char> cut = encoded("png");
  // 40 bytes keep the signature and the whole header chunk, 33 bytes together, so the data still
  // passes for a PNG and fails only in decoding.
  cut.resize(40);
  // The sizes are picked to slip past a check of the product alone: -1 * -4 is a positive 4, and
  // 2^33 * 2^33 wraps to 0 in 64 bits, which would agree with the empty array.
  const std::vector<Case> cases{
      {"plugin:image|new", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}}, "must be 4 bytes"},
      {"plugin:image|new",
       {{"rgba", Json::array()}, {"width", 0}, {"height", 1}},
       "invalid image size"},
      {"plugin:image|new",
       {{"rgba", {1, 2, 3, 4}}, {"width", -1}, {"height", -4}},
       "invalid image size"},
      {"plugin:image|new",
       {{"rgba", Json::array()}, {"width", 1ULL << 33}, {"height", 1ULL << 33}},
       "invalid image size"},
      {"plugin:image|from_bytes",
       {{"bytes", bytes_json({'G', 'I', 'F', '8', '9', 'a'})}},
       "neither"},
      {"plugin:image|from_bytes", {{"bytes", bytes_json(cut)}}, "cannot decode"},
      // Refused from its header, before any memory is taken for its pixels.
      {"plugin:image|from_bytes", {{"bytes", bytes_json(claiming(60000, 60000))}}, "more than"},
      {"plugin:image|from_bytes", {{"bytes", "not bytes"}}, "array of bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(refused(c.key, c.args), HasSubstr(c.reason))
        << c.key << " " << c.args.dump().substr(0, 120);
  }
}

TEST_F(ImagePluginTest, APathIsReadOnlyWithinTheFileSystemsScope) {
  const std::vector<unsigned char> png = encoded("png");
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before a command reads it.
  std::ofstream(downloads() / "icon.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  std::ofstream(temp.path() / "outside.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  Json rid = ok("plugin:image|from_path", {{"path", (downloads() / "icon.png").string()}});
  EXPECT_EQ(ok("plugin:image|size", {{"rid", rid}})["width"], 3);
  // A plain path outside, one that starts inside the scope and leaves it through "..", and a
  // relative one, which is refused although a file of that name lies in Downloads.
  for (const std::string& path :
       {(temp.path() / "outside.png").string(), (downloads() / ".." / "outside.png").string(),
        std::string("icon.png")}) {
    EXPECT_THAT(refused("plugin:image|from_path", {{"path", path}}), HasSubstr("forbidden path"))
        << path;
  }
  // A missing file inside the scope gets past the scope check, so the reason is the failed read
  // and not the path.
  EXPECT_THAT(refused("plugin:image|from_path", {{"path", (downloads() / "none.png").string()}}),
              HasSubstr("failed to read"));
}

}  // namespace
}  // namespace pexora::shell
