// Build tool, run on the build machine: writes the window icon as a Windows .ico file (one 32-bit
// 32x32 image with its alpha channel), for the executable's icon resource.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "config/app_configuration.h"

namespace {

void put16(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(value & 0xff);
  out.push_back((value >> 8) & 0xff);
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_icon OUTPUT.ico\n", stderr);
    return 2;
  }
  const vorla::config::WindowIcon icon = vorla::config::window_icon();
  const std::uint32_t w = icon.width;
  const std::uint32_t h = icon.height;
  const std::uint32_t mask_row = ((w + 31) / 32) * 4;
  const std::uint32_t image_size = 40 + w * h * 4 + mask_row * h;

  std::vector<std::uint8_t> out;
  put16(out, 0);                                // ICONDIR
  put16(out, 1);                                // icon
  put16(out, 1);                                // one image
  out.push_back(static_cast<std::uint8_t>(w));  // ICONDIRENTRY
  out.push_back(static_cast<std::uint8_t>(h));
  out.push_back(0);  // no palette
  out.push_back(0);
  put16(out, 1);   // planes
  put16(out, 32);  // bits per pixel
  put32(out, image_size);
  put32(out, 6 + 16);  // offset of the image
  put32(out, 40);      // BITMAPINFOHEADER; the height counts the colour and the mask rows
  put32(out, w);
  put32(out, h * 2);
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);  // BI_RGB
  put32(out, w * h * 4 + mask_row * h);
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  for (std::uint32_t row = 0; row < h; ++row) {  // bottom-up, BGRA
    const std::uint8_t* line = icon.rgba.data() + (h - 1 - row) * w * 4;
    for (std::uint32_t x = 0; x < w; ++x) {
      out.push_back(line[x * 4 + 2]);
      out.push_back(line[x * 4 + 1]);
      out.push_back(line[x * 4 + 0]);
      out.push_back(line[x * 4 + 3]);
    }
  }
  // The mask, for whoever ignores the alpha channel: transparent pixels are set.
  for (std::uint32_t row = 0; row < h; ++row) {
    const std::uint8_t* line = icon.rgba.data() + (h - 1 - row) * w * 4;
    std::vector<std::uint8_t> bits(mask_row, 0);
    for (std::uint32_t x = 0; x < w; ++x) {
      if (line[x * 4 + 3] == 0) bits[x / 8] |= 0x80 >> (x % 8);
    }
    out.insert(out.end(), bits.begin(), bits.end());
  }

  std::FILE* file = std::fopen(argv[1], "wb");
  if (!file) return 1;
  const bool written = std::fwrite(out.data(), 1, out.size(), file) == out.size();
  return std::fclose(file) == 0 && written ? 0 : 1;
}
