// "/qr/": a text (the device ID, in practice) as a QR code image.
#include <png.h>
#include <qrencode.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "api/params.h"
#include "api/system.h"

namespace qm::api {

namespace {
constexpr int kModulePixels = 8;
constexpr int kQuietModules = 4;  // the margin readers need to find the code
}  // namespace

// Encodes the text to modules, then writes them row by row as a one-bit grayscale PNG into a
// string. The result is nullopt for an empty text, one too long to encode, or a libpng failure.
std::optional<std::string> QRCodePNG(std::string_view text) {
  if (text.empty() || text.size() > INT32_MAX) return std::nullopt;
  // Version 0 lets the library pick the smallest code that fits. The length is passed along, so a
  // NUL byte inside the text is encoded like any other.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return std::nullopt;

  const int modules = code->width + 2 * kQuietModules;
  const int pixels = modules * kModulePixels;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  std::string out;
  std::vector<uint8_t> row((pixels + 7) / 8);
  // libpng reports an error by jumping back to this setjmp, which then returns nonzero. out and
  // row are declared above it so that the jump does not skip their destructors.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return std::nullopt;
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, pixels, pixels, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < pixels; y++) {
    // Pixel rows 0 to 31 give -4 to -1, the quiet margin; row 32 is the code's first.
    int my = y / kModulePixels - kQuietModules;
    std::fill(row.begin(), row.end(), 0xFF);  // white
    if (my >= 0 && my < code->width) {
      for (int x = 0; x < pixels; x++) {
        int mx = x / kModulePixels - kQuietModules;
        if (mx < 0 || mx >= code->width) continue;
        // Bit 0 of a module byte means dark. Pixels are packed from the high bit: x = 35 clears
        // 0x10 in byte 4.
        if (code->data[my * code->width + mx] & 1) row[x / 8] &= static_cast<uint8_t>(~(0x80 >> (x % 8)));
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

void SystemHandlers::getQR(Request& r, Response& w) {
  // A missing text reads as empty and so gets the same 500.
  auto png = QRCodePNG(Query(r.query).Get("text"));
  if (!png) return PlainError(w, 500, "Invalid");
  w.Set("Content-Type", "image/png");
  w.msg.body() = std::move(*png);
}

}  // namespace qm::api
