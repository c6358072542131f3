/*
 * Turns pictures that the page names or sends into tightly packed 8-bit RGBA and keeps them as
 * resources that later commands look up by id. Encoded input, from a file or from bytes, passes
 * through decode_image, while raw pixels pass through from_rgba; both apply the same pixel limit.
 * The image commands store the result in the PluginState, whereas image_argument hands it straight
 * to its caller without registering it. Images are shared as pointers to const, so holders can
 * keep one without copying its pixels. Each failure travels back as an error text.
 */
#include "shell/gtk/image_plugin.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "shell/gtk/plugin_support.h"

namespace pexora::shell {

using Json = PluginJson;
using namespace plugin_args;

namespace images {

// The length is tested first, so memcmp never reads past a short input.
bool is_png(std::span<const unsigned char> b) {
  static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return b.size() >= sizeof kSignature && std::memcmp(b.data(), kSignature, sizeof kSignature) == 0;
}

// An icon file's header: reserved 0, type 1, at least one image.
bool is_ico(std::span<const unsigned char> b) {
  // The image count is a little-endian 16-bit number, so one nonzero byte of the two is enough: 00
  // 00 01 00 02 00 passes with two images, and type 2, a cursor, does not.
  return b.size() >= 6 && b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0 && (b[4] | b[5]) != 0;
}

// Zero and negative sides are refused as well. Each side is held against the limit before the
// multiplication, so huge numbers from the page never reach the product.
bool too_many_pixels(long long width, long long height) {
  constexpr auto kMax = static_cast<long long>(kMaxImagePixels);
  return width <= 0 || height <= 0 || width > kMax || height > kMax || width * height > kMax;
}

// The pixbuf's rows as tightly packed RGBA.
ImageData rgba_of(GdkPixbuf* pixbuf) {
  ImageData out;
  out.width = gdk_pixbuf_get_width(pixbuf);
  out.height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  // The cast comes first so that the product is computed in size_t rather than int; a 3x2 image
  // reserves 24 bytes.
  out.rgba.reserve(static_cast<std::size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    // Rows may be padded, so each starts at a multiple of the stride, not of width times channels:
    // three RGB pixels take 9 bytes, yet the next row may start at 12.
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < out.width; ++x) {
      const guchar* p = row + static_cast<std::ptrdiff_t>(x) * channels;
      // A pixbuf without alpha has three channels, and its pixels become fully opaque.
      out.rgba.insert(out.rgba.end(), {p[0], p[1], p[2], channels == 4 ? p[3] : guchar{255}});
    }
  }
  return out;
}

// A file in the scope, read whole (at most one transfer); a link is not
// followed.
std::expected<std::vector<unsigned char>, std::string> read_picture(
    const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; links in the
  // directories above it are still followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  auto io_error = [&](int error) {
    return failure(fmt::format("failed to read {}: {}", path.string(),
                               std::error_code(error, std::generic_category()).message()));
  };
  if (fd < 0) return io_error(errno);
  std::vector<unsigned char> out;
  unsigned char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error number is saved first because close may overwrite errno.
      int error = errno;
      ::close(fd);
      return io_error(error);
    }
    if (n == 0) break;
    // Checked before the chunk is appended, so the buffer never outgrows the limit; a file of
    // exactly that size is accepted.
    if (out.size() + static_cast<std::size_t>(n) > kMaxTransferBytes) {
      ::close(fd);
      return failure(fmt::format("failed to read {}: the file is larger than {} bytes",
                                 path.string(), kMaxTransferBytes));
    }
    out.insert(out.end(), buffer, buffer + n);
  }
  ::close(fd);
  return out;
}

// Resolves the path through the plugin state, reads the file whole and decodes it; the first step
// that fails supplies the error. An empty file reads successfully and is then refused by
// decode_image, as it matches neither signature.
std::expected<std::shared_ptr<const ImageData>, std::string> from_file(PluginState& s,
                                                                       const Json& args) {
  auto path = s.fs_path(args, "path", "baseDir", Links::Follow);
  if (!path) return std::unexpected(path.error());
  auto bytes = read_picture(*path);
  if (!bytes) return std::unexpected(bytes.error());
  auto image = decode_image(*bytes);
  if (!image) return std::unexpected(image.error());
  return std::make_shared<const ImageData>(std::move(*image));
}

std::expected<ImageData, std::string> from_rgba(const Json& rgba, const Json& width,
                                                const Json& height) {
  // The type test must come before get, and it also refuses 16.0, which JSON holds as a float.
  // Once this passes, both sides are positive and within the pixel limit.
  if (!width.is_number_integer() || !height.is_number_integer() ||
      too_many_pixels(width.get<long long>(), height.get<long long>())) {
    return failure("invalid image size");
  }
  auto bytes = bytes_of(rgba, "rgba");
  if (!bytes) return std::unexpected(bytes.error());
  ImageData out{width.get<int>(), height.get<int>(), std::move(*bytes)};
  // The data must fit the size exactly, neither padded nor cut: 2x3 pixels need 24 bytes. Code
  // that reads the pixels can rely on this.
  if (out.rgba.size() != static_cast<std::size_t>(out.width) * out.height * 4) {
    return failure(fmt::format("the RGBA data of a {}x{} image must be {} bytes", out.width,
                               out.height, static_cast<std::size_t>(out.width) * out.height * 4));
  }
  return out;
}

PluginResult add_image(PluginState& s, std::shared_ptr<const ImageData> image) {
  return Json(s.add(std::move(image)));
}

}  // namespace images

// The signature picks the decoder by name, so no other format gdk-pixbuf supports is ever tried.
// The loader is fed everything at once, closed, and only then asked for its picture.
std::expected<ImageData, std::string> decode_image(std::span<const unsigned char> bytes) {
  const char* type = images::is_png(bytes) ? "png" : images::is_ico(bytes) ? "ico" : nullptr;
  if (type == nullptr) return failure("the image is neither a PNG nor an ICO file");
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
  if (loader == nullptr) {
    std::string text = error ? error->message : "no decoder";
    if (error) g_error_free(error);
    return failure(fmt::format("cannot decode the image: {}", text));
  }
  // The decoder names the size before it makes the picture: one too large
  // gets no memory at all.
  bool too_large = false;
  g_signal_connect(loader, "size-prepared",
                   G_CALLBACK(+[](GdkPixbufLoader* l, gint width, gint height, gpointer data) {
                     if (images::too_many_pixels(width, height)) {
                       *static_cast<bool*>(data) = true;
                       gdk_pixbuf_loader_set_size(l, 0, 0);
                     }
                   }),
                   &too_large);
  // The handler runs inside this call or the close below, while too_large is still in scope.
  bool decoded = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) != 0;
  // Closing ends the decoding either way; its error is the one that counts
  // when the writes went through.
  decoded = gdk_pixbuf_loader_close(loader, decoded ? &error : nullptr) != 0 && decoded;
  std::expected<ImageData, std::string> out = failure("cannot decode the image");
  // Tested before the decoder's error, so that the page hears about the limit and not about the
  // aborted decoding.
  if (too_large) {
    out = failure(fmt::format("the image has more than {} pixels", kMaxImagePixels));
  } else if (!decoded) {
    out =
        failure(fmt::format("cannot decode the image: {}", error ? error->message : "broken file"));
  } else if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
             pixbuf != nullptr && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 &&
             gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB) {
    // The loader owns the pixbuf, so the pixels are copied out before the loader is released.
    out = images::rgba_of(pixbuf);
  }
  if (error) g_error_free(error);
  g_object_unref(loader);
  return out;
}

// The JSON type chooses the source: an integer is the id of a stored image, a string a path, an
// array the bytes of an encoded file, and an object with "rgba" raw pixels.
std::expected<std::shared_ptr<const ImageData>, std::string> image_argument(PluginState& s,
                                                                            const Json& value) {
  if (value.is_number_integer()) {
    auto image = s.resource<PluginState::Image>(Json{{"rid", value}});
    if (!image) return std::unexpected(image.error());
    // Returns another reference to the stored image, not a copy of its pixels.
    return **image;
  }
  // Only "path" is passed on, so a base directory cannot be given this way, unlike in
  // image_from_path.
  if (value.is_string()) return images::from_file(s, Json{{"path", value}});
  if (value.is_array()) {
    auto bytes = bytes_of(value, "image");
    if (!bytes) return std::unexpected(bytes.error());
    auto image = decode_image(*bytes);
    if (!image) return std::unexpected(image.error());
    return std::make_shared<const ImageData>(std::move(*image));
  }
  if (value.is_object() && value.contains("rgba")) {
    auto image = images::from_rgba(value["rgba"], member(value, "width"), member(value, "height"));
    if (!image) return std::unexpected(image.error());
    return std::make_shared<const ImageData>(std::move(*image));
  }
  return failure(
      "an image is a resource id, the bytes or the path of a file, or {rgba, width, height}");
}

// Takes raw pixels; encoded files go through image_from_bytes or image_from_path.
PluginResult image_new(PluginState& s, const Json& args) {
  auto image =
      images::from_rgba(member(args, "rgba"), member(args, "width"), member(args, "height"));
  if (!image) return std::unexpected(image.error());
  return images::add_image(s, std::make_shared<const ImageData>(std::move(*image)));
}

PluginResult image_from_bytes(PluginState& s, const Json& args) {
  auto bytes = bytes_of(member(args, "bytes"), "bytes");
  if (!bytes) return std::unexpected(bytes.error());
  auto image = decode_image(*bytes);
  if (!image) return std::unexpected(image.error());
  return images::add_image(s, std::make_shared<const ImageData>(std::move(*image)));
}

PluginResult image_from_path(PluginState& s, const Json& args) {
  auto image = images::from_file(s, args);
  if (!image) return std::unexpected(image.error());
  // The image is already shared, so its pointer is moved into the store.
  return images::add_image(s, std::move(*image));
}

PluginResult image_rgba(PluginState& s, const Json& args) {
  auto image = s.resource<PluginState::Image>(args);
  if (!image) return std::unexpected(image.error());
  const auto& rgba = (**image)->rgba;
  // The explicit length matters: pixel data may hold zero bytes and has no terminator.
  return bytes_json(std::string_view(reinterpret_cast<const char*>(rgba.data()), rgba.size()));
}

PluginResult image_size(PluginState& s, const Json& args) {
  auto image = s.resource<PluginState::Image>(args);
  if (!image) return std::unexpected(image.error());
  return Json{{"width", (**image)->width}, {"height", (**image)->height}};
}

}  // namespace pexora::shell
