// A tiny ZIP writer for test archives, including hostile ones the zip tool will not make.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorla::test_support {

// Builds a ZIP archive in memory from a list of entries. For each entry, make_zip appends a local
// header and the body to the output and collects the matching central directory header in a second
// string, which follows the last body, before the end record. Names and data are written as given,
// so a test can repeat a name or use one such as "../x".
struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = false;
  bool symlink = false;  // a Unix symbolic link whose target is `data`
};

// ZIP numbers are little-endian: put32 of 0x04034b50 writes the bytes 50 4b 03 04.
inline void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

inline std::string raw_deflate(const std::string& data) {
  z_stream z{};
  // Negative window bits give a raw deflate stream without the zlib header and checksum, as ZIP
  // method 8 requires.
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  // Room for the worst case lets a single deflate call with Z_FINISH complete the stream.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    // The checksum covers the uncompressed data, even for a deflated entry.
    const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()));
    const std::string body = e.deflate ? raw_deflate(e.data) : e.data;
    // Taken before the local header is appended, because the central directory must point at that
    // header's start.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    auto header = [&](std::string& to, bool local) {
      put32(to, local ? 0x04034b50 : 0x02014b50);
      if (!local) put16(to, e.symlink ? (3 << 8) | 20 : 20);  // made by: Unix for links
      put16(to, 20);
      put16(to, 0);
      put16(to, e.deflate ? 8 : 0);
      put16(to, 0);
      put16(to, 0);
      put32(to, crc);
      put32(to, static_cast<uint32_t>(body.size()));
      put32(to, static_cast<uint32_t>(e.data.size()));
      put16(to, static_cast<uint32_t>(e.name.size()));
      put16(to, 0);
      if (!local) {
        put16(to, 0);
        put16(to, 0);
        put16(to, 0);
        // The upper 16 bits hold the Unix mode: 0120777 is a symbolic link, 0100644 a regular
        // file. Readers rely on the Unix mark in "made by" to interpret it.
        put32(to, e.symlink ? 0120777u << 16 : 0100644u << 16);
        put32(to, offset);
      }
      to += e.name;
    };
    header(out, true);
    out += body;
    header(central, false);
  }
  const uint32_t central_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

}  // namespace vorla::test_support
