/*
 * Extracts ZIP archives held in memory, through a Target or straight into a folder. find_directory
 * locates the central directory, read_directory turns it into checked entries, and locate_data
 * finds the bytes of each entry; extract then makes the folders and unpacks file by file. The
 * steps must run in this order, since each relies on bounds that the one before has established.
 * Whatever the headers can show is checked before the first write, while damaged data comes to
 * light only as its file is being written.
 */
#include "base/zip.h"

#include "base/excerpt.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vorla::zip {
namespace {

namespace fs = std::filesystem;

// Signatures as Reader yields them: the bytes 50 4b 03 04 in the archive read as 0x04034b50.
constexpr uint32_t LOCAL_HEADER = 0x04034b50;
constexpr uint32_t CENTRAL_HEADER = 0x02014b50;
constexpr uint32_t END_OF_CENTRAL_DIRECTORY = 0x06054b50;
constexpr uint32_t ZIP64_END_OF_CENTRAL_DIRECTORY = 0x06064b50;
constexpr uint32_t ZIP64_LOCATOR = 0x07064b50;
// These sizes cover the fixed part of each record; names, extra fields and comments come on top.
constexpr std::size_t END_SIZE = 22;
constexpr std::size_t ZIP64_END_SIZE = 56;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
constexpr std::size_t LOCAL_HEADER_SIZE = 30;
constexpr uint16_t ZIP64_EXTRA = 0x0001;
constexpr uint16_t STORED = 0;
constexpr uint16_t DEFLATED = 8;
constexpr uint16_t FLAG_ENCRYPTED = 0x0001 | 0x0040 | 0x2000;

// Everything an archive unpacks to may be at most this many times its own size (plus a little):
// deflate alone reaches about 1000:1, and a zip bomb far more by letting entries share data.
constexpr uint64_t MAX_EXPANSION_RATIO = 100;
// Keeps the ratio from refusing tiny archives: one of 1,000 bytes may unpack to 100,000 +
// 1,048,576 = 1,148,576 bytes.
constexpr uint64_t EXPANSION_ALLOWANCE = 1 << 20;

std::unexpected<Error> invalid(std::string why) { return fail("invalid ZIP archive: " + std::move(why)); }

// Little-endian fields read inside a bounded range.
class Reader {
 public:
  Reader(std::span<const uint8_t> bytes, std::size_t at = 0) : bytes_(bytes), at_(at) {}
  // Testing at_ first keeps the subtraction from wrapping round when skip has moved past the end.
  bool has(std::size_t count) const { return at_ <= bytes_.size() && bytes_.size() - at_ >= count; }
  uint16_t u16() { return static_cast<uint16_t>(read(2)); }
  uint32_t u32() { return static_cast<uint32_t>(read(4)); }
  uint64_t u64() { return read(8); }
  // Neither this nor the number readers check bounds; the caller must first have asked has() for
  // all the bytes it is about to read.
  std::span<const uint8_t> take(std::size_t count) {
    const auto out = bytes_.subspan(at_, count);
    at_ += count;
    return out;
  }
  void skip(std::size_t count) { at_ += count; }
  std::size_t at() const { return at_; }

 private:
  uint64_t read(int count) {
    uint64_t value = 0;
    // Runs from the last byte down, so that the first byte ends up lowest: 34 12 gives 0x1234.
    for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes_[at_ + i];
    at_ += count;
    return value;
  }
  std::span<const uint8_t> bytes_;
  std::size_t at_;
};

struct Entry {
  // locate_data and extract keep views of this string in sets, so the entries must not be moved or
  // changed while those sets are in use.
  std::string name;
  bool directory = false;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  // As declared in the archive at first; read_directory adds Directory::shift, which makes it an
  // index into the buffer.
  uint64_t header_offset = 0;
  uint64_t data_offset = 0;  // filled in from the local header
};

struct Directory {
  uint64_t start = 0;  // where the central directory starts in the buffer
  uint64_t size = 0;
  uint64_t count = 0;
  uint64_t shift = 0;  // bytes in front of the archive, to add to every offset it declares
};

std::string shown(std::string_view name) {
  std::string out = "\"";
  out += excerpt(name);
  out += '"';
  return out;
}

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int length = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    if (length == 0 || text.size() - i < static_cast<std::size_t>(length)) return false;
    // The shifted mask keeps the payload bits of the lead byte: for length 3 it is 0x0f, so 0xe2
    // gives 2.
    uint32_t code = length == 1 ? c : c & (0x7f >> length);
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = code << 6 | (next & 0x3f);
    }
    static constexpr uint32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
    // MIN is the lowest code point that needs each length. The overlong pair c0 af decodes to
    // 0x2f, a "/", and is refused because 0x2f is below 0x80.
    if (code < MIN[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += length;
  }
  return true;
}

// Windows opens a device for these names, with any extension ("nul.txt" too).
bool is_windows_device(std::string_view part) {
  static constexpr std::string_view DEVICES[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  // Cutting at the first dot, not the last, makes "aux.tar.gz" count as "aux".
  const std::string_view stem = part.substr(0, part.find('.'));
  std::string lower(stem);
  for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (std::find(std::begin(DEVICES), std::end(DEVICES), lower) != std::end(DEVICES)) return true;
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' &&
         lower[3] <= '9';
}

// A name may only name a file below the folder, the same on every system: relative,
// "/"-separated, no "." or "..", no drive letters or stream names (":"), no backslashes, and no
// component that Windows would read otherwise (trailing dots and spaces are dropped there, so
// ".. " is ".."; device names).
Result<> check_name(const Entry& entry) {
  const auto refuse = [&](std::string_view why) {
    return fail("ZIP entry " + shown(entry.name) + " refused: " + std::string(why));
  };
  const std::string_view name = entry.name;
  if (name.empty()) return refuse("empty name");
  if (!is_utf8(name)) return refuse("the name is not UTF-8");
  if (name.find('\0') != std::string_view::npos) return refuse("NUL in the name");
  if (name.find('\\') != std::string_view::npos) return refuse("backslash in the name");
  if (name.find(':') != std::string_view::npos) return refuse("drive letter or \":\" in the name");
  if (name.front() == '/') return refuse("absolute name");
  // The closing "/" of a folder would leave an empty last component, so it is taken off. The name
  // is known not to be empty here, so the length cannot wrap round.
  std::string_view rest = entry.directory ? name.substr(0, name.size() - 1) : name;
  while (true) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    // Catches "a//b", and "a//" as well, since only one closing "/" was removed.
    if (part.empty()) return refuse("empty path component");
    if (part == "." || part == "..") return refuse("\".\" or \"..\" in the name");
    if (part.back() == '.' || part.back() == ' ') return refuse("a path component ends with \".\" or a space");
    if (is_windows_device(part)) return refuse("a Windows device name in the name");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

Result<Directory> find_directory(std::span<const uint8_t> archive) {
  if (archive.size() < END_SIZE) return invalid("too short for an end of central directory record");
  // The record is followed only by its comment of up to 65535 bytes.
  std::optional<std::size_t> end;
  const std::size_t lowest = archive.size() > END_SIZE + 0xffff ? archive.size() - END_SIZE - 0xffff : 0;
  // Searches backwards from the last place where the record fits. Decrementing inside the
  // condition still visits lowest, even when it is 0, without wrapping round.
  for (std::size_t at = archive.size() - END_SIZE + 1; at-- > lowest;) {
    Reader r(archive, at);
    if (r.u32() != END_OF_CENTRAL_DIRECTORY) continue;
    r.skip(16);
    // The signature alone could be chance bytes, so the comment it announces must also fit.
    // Further bytes behind the comment are accepted.
    if (at + END_SIZE + r.u16() <= archive.size()) {
      end = at;
      break;
    }
  }
  if (!end) return invalid("no end of central directory record");

  Reader r(archive, *end + 4);
  const uint16_t disk = r.u16(), directory_disk = r.u16();
  uint64_t count_here = r.u16(), count = r.u16();
  uint64_t size = r.u32(), offset = r.u32();
  std::size_t directory_end = *end;

  // The locator decides whether this is zip64, not marker values in the plain record; counts, size
  // and offset then all come from the zip64 record.
  if (*end >= ZIP64_LOCATOR_SIZE && Reader(archive, *end - ZIP64_LOCATOR_SIZE).u32() == ZIP64_LOCATOR) {
    // The zip64 record (without extensible data) sits right before its locator.
    if (*end < ZIP64_LOCATOR_SIZE + ZIP64_END_SIZE) return invalid("truncated zip64 end of central directory");
    // The position is worked out from the end record. The offset stored in the locator is not
    // used, as data in front of the archive would make it wrong.
    const std::size_t at = *end - ZIP64_LOCATOR_SIZE - ZIP64_END_SIZE;
    Reader z(archive, at);
    if (z.u32() != ZIP64_END_OF_CENTRAL_DIRECTORY) {
      return invalid("no zip64 end of central directory record where its locator points");
    }
    z.skip(8 + 2 + 2);
    if (z.u32() != 0 || z.u32() != 0) return invalid("archives on several disks are not supported");
    count_here = z.u64();
    count = z.u64();
    size = z.u64();
    offset = z.u64();
    // The central directory now has to end where the zip64 record starts.
    directory_end = at;
  } else if (disk != 0 || directory_disk != 0) {
    return invalid("archives on several disks are not supported");
  }
  if (count_here != count) return invalid("archives on several disks are not supported");
  if (size > directory_end) return invalid("the central directory is larger than the archive");
  // Data in front of the archive (a self-extractor stub, a spanning marker) shifts every offset.
  const uint64_t start = directory_end - size;
  if (offset > start) return invalid("the central directory is cut short");
  return Directory{start, size, count, start - offset};
}

Result<std::vector<Entry>> read_directory(std::span<const uint8_t> archive, const Directory& directory) {
  std::vector<Entry> entries;
  // The range stops at the end of the directory, so a damaged entry cannot read on into the end
  // records. Positions still count from the start of the buffer.
  Reader r(archive.first(directory.start + directory.size), directory.start);
  // count is whatever the archive claims, so no memory is reserved from it; a count that is too
  // high fails at the first missing header.
  for (uint64_t i = 0; i < directory.count; ++i) {
    if (!r.has(CENTRAL_HEADER_SIZE) || r.u32() != CENTRAL_HEADER) {
      return invalid("central directory truncated or damaged at entry " + std::to_string(i + 1));
    }
    Entry e;
    r.skip(2);  // version made by
    r.skip(2);  // version needed
    const uint16_t flags = r.u16();
    e.method = r.u16();
    r.skip(4);  // time and date
    e.crc = r.u32();
    e.compressed_size = r.u32();
    e.size = r.u32();
    // Each declarator is evaluated in full before the next, so the reads follow the order of the
    // fields.
    const uint16_t name_length = r.u16(), extra_length = r.u16(), comment_length = r.u16();
    const uint16_t disk = r.u16();
    r.skip(2);  // internal attributes
    const uint32_t external = r.u32();
    e.header_offset = r.u32();
    if (!r.has(std::size_t{name_length} + extra_length + comment_length)) {
      return invalid("central directory truncated at entry " + std::to_string(i + 1));
    }
    const auto name = r.take(name_length);
    e.name.assign(name.begin(), name.end());
    e.directory = !e.name.empty() && e.name.back() == '/';

    Reader extra(r.take(extra_length));
    r.skip(comment_length);
    // In a 32-bit field this value means that the real number is in the zip64 extra field.
    bool need_size = e.size == 0xffffffff, need_compressed = e.compressed_size == 0xffffffff;
    bool need_offset = e.header_offset == 0xffffffff;
    while (extra.has(4)) {
      const uint16_t id = extra.u16(), length = extra.u16();
      // A cut-off extra field ends the loop without an error; it matters only if a zip64 value is
      // still missing afterwards.
      if (!extra.has(length)) break;
      Reader field(extra.take(length));
      if (id != ZIP64_EXTRA) continue;
      // The zip64 field holds only the values marked as missing, packed in this order. Testing the
      // flags in another order would put numbers into the wrong members.
      if (need_size && field.has(8)) e.size = field.u64(), need_size = false;
      if (need_compressed && field.has(8)) e.compressed_size = field.u64(), need_compressed = false;
      if (need_offset && field.has(8)) e.header_offset = field.u64(), need_offset = false;
    }
    if (need_size || need_compressed || need_offset) {
      return invalid("entry " + shown(e.name) + " lacks its zip64 sizes");
    }
    // 0xffff is the zip64 marker for a disk number kept in the extra field; that number is not
    // read.
    if (disk != 0 && disk != 0xffff) return invalid("archives on several disks are not supported");
    if (auto named = check_name(e); !named) return std::unexpected(named.error());
    // The upper half of the external attributes carries the Unix mode, whose file type here is a
    // symbolic link. Such a link could lead later entries out of the folder.
    if (((external >> 16) & 0170000) == 0120000) {
      return fail("ZIP entry " + shown(e.name) + " refused: symbolic links are not extracted");
    }
    if (flags & FLAG_ENCRYPTED) return fail("ZIP entry " + shown(e.name) + ": encrypted entries are not supported");
    if (e.method != STORED && e.method != DEFLATED) {
      return fail("ZIP entry " + shown(e.name) + ": compression method " + std::to_string(e.method) +
                  " is not supported");
    }
    // unpack hands stored data on in one piece without a limit of its own, so it depends on this
    // equality.
    if (e.method == STORED && e.compressed_size != e.size) {
      return invalid("stored entry " + shown(e.name) + " has two different sizes");
    }
    // start - shift is the directory offset the archive declares, and no header may lie beyond it.
    // Testing before the shift is added also means the sum cannot overflow and is at most
    // directory.start.
    if (e.header_offset > directory.start - directory.shift) {
      return invalid("entry " + shown(e.name) + " lies outside the archive");
    }
    e.header_offset += directory.shift;
    entries.push_back(std::move(e));
  }
  return entries;
}

// Finds each entry's data behind its local header, and refuses entries that share bytes (a way
// to make a small archive unpack to a huge size) or a total size far beyond the archive's.
Result<> locate_data(std::span<const uint8_t> archive, const Directory& directory, std::vector<Entry>& entries) {
  uint64_t total = 0;
  const uint64_t limit = archive.size() * MAX_EXPANSION_RATIO + EXPANSION_ALLOWANCE;
  std::set<std::string_view> names;
  for (auto& e : entries) {
    if (!names.insert(e.name).second) return invalid("entry " + shown(e.name) + " appears twice");
    // Local headers and data must lie in front of the central directory, so the range ends there.
    Reader r(archive.first(directory.start), e.header_offset);
    if (!r.has(LOCAL_HEADER_SIZE) || r.u32() != LOCAL_HEADER) {
      return invalid("no local header for entry " + shown(e.name));
    }
    // The CRC and sizes in the local header are passed over: they may be zero when the writer put
    // them behind the data. The central directory's values count instead.
    r.skip(22);
    const uint16_t name_length = r.u16(), extra_length = r.u16();
    if (!r.has(std::size_t{name_length} + extra_length)) {
      return invalid("local header of entry " + shown(e.name) + " is truncated");
    }
    const auto local_name = r.take(name_length);
    // Tools may go by either header, so an archive with two different names for an entry could
    // mean different files to different tools.
    if (!std::equal(local_name.begin(), local_name.end(), e.name.begin(), e.name.end(),
                    [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); })) {
      return invalid("local and central names of entry " + shown(e.name) + " differ");
    }
    r.skip(extra_length);
    e.data_offset = r.at();
    // has() covered the name and extra field, so data_offset is at most directory.start and the
    // subtraction cannot wrap round.
    if (e.compressed_size > directory.start - e.data_offset) {
      return invalid("data of entry " + shown(e.name) + " runs past its end");
    }
    // total never exceeds limit, so this difference is valid, while total + e.size could overflow
    // with a huge declared size.
    if (e.size > limit - total) {
      return fail("ZIP archive refused: it would unpack to more than " + std::to_string(MAX_EXPANSION_RATIO) +
                  " times its size");
    }
    total += e.size;
  }
  std::vector<const Entry*> by_offset;
  for (const auto& e : entries) by_offset.push_back(&e);
  std::sort(by_offset.begin(), by_offset.end(),
            [](const Entry* a, const Entry* b) { return a->header_offset < b->header_offset; });
  // In sorted order it is enough to compare neighbours. Each span runs from the local header to
  // the end of the data, so two entries with the same header overlap too. Gaps are allowed, for
  // instance for descriptors behind the data.
  for (std::size_t i = 1; i < by_offset.size(); ++i) {
    const Entry& before = *by_offset[i - 1];
    if (before.data_offset + before.compressed_size > by_offset[i]->header_offset) {
      return invalid("entries " + shown(before.name) + " and " + shown(by_offset[i]->name) + " overlap");
    }
  }
  return {};
}

// Inflates or copies one entry into `write`, never past its declared size.
Result<> unpack(std::span<const uint8_t> data, const Entry& e, const Target::Write& write) {
  uLong crc = crc32(0, nullptr, 0);
  uint64_t written = 0;
  // All output goes through here, which keeps crc and written in step with what write has been
  // given.
  const auto emit = [&](const uint8_t* bytes, std::size_t count) {
    crc = crc32_z(crc, bytes, count);
    written += count;
    write({bytes, count});
  };
  if (e.method == STORED) {
    emit(data.data(), data.size());
  } else {
    z_stream stream{};
    // Negative window bits select raw deflate, the form used in ZIP, which has no zlib header or
    // checksum.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
      return fail("ZIP entry " + shown(e.name) + ": inflate failed to start");
    // Releases zlib's state on each return below; it is set up only once inflateInit2 has
    // succeeded.
    struct End {
      z_stream& s;
      ~End() { inflateEnd(&s); }
    } end{stream};
    uint8_t buffer[64 * 1024];
    std::size_t consumed = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
      if (stream.avail_in == 0) {
        // avail_in is a uInt, which can be narrower than size_t, so the input is handed over in
        // pieces of at most 1 GiB.
        const std::size_t piece = std::min<std::size_t>(data.size() - consumed, 1u << 30);
        stream.next_in = const_cast<Bytef*>(data.data() + consumed);
        stream.avail_in = static_cast<uInt>(piece);
        consumed += piece;
      }
      stream.next_out = buffer;
      stream.avail_out = sizeof buffer;
      status = inflate(&stream, Z_NO_FLUSH);
      // Z_BUF_ERROR says only that no progress was possible. It is final once all the input has
      // been handed over and used up; otherwise the loop goes on.
      if (status == Z_BUF_ERROR && stream.avail_in == 0 && consumed == data.size()) {
        return fail("ZIP entry " + shown(e.name) + ": compressed data ends early");
      }
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
        return fail("ZIP entry " + shown(e.name) + ": corrupt compressed data" +
                    (stream.msg ? std::string(" (") + stream.msg + ")" : std::string()));
      }
      const std::size_t produced = sizeof buffer - stream.avail_out;
      // written never exceeds e.size, so the difference is valid. Testing before emit means that
      // write gets no byte beyond the declared size.
      if (produced > e.size - written) {
        return fail("ZIP entry " + shown(e.name) + " refused: it inflates past its declared size");
      }
      emit(buffer, produced);
    }
  }
  if (written != e.size) return fail("ZIP entry " + shown(e.name) + ": shorter than its declared size");
  // The bytes have already gone to write by now, so an error here comes after the file has been
  // filled.
  if (crc != e.crc) return fail("ZIP entry " + shown(e.name) + ": CRC-32 mismatch");
  return {};
}

// Writes by path, for a folder that nobody else can change.
class FolderTarget : public Target {
 public:
  explicit FolderTarget(const fs::path& folder) : folder_(folder) {}

  Result<> make_folder(std::string_view name) override {
    const auto path = path_of(name);
    std::error_code error;
    // A directory that already exists is not an error for create_directory, so extraction goes on
    // into it.
    fs::create_directory(path, error);
    if (error) return fail(error.message(), error.value());
    written.push_back(path);
    return {};
  }

  Result<> write_file(std::string_view name, const Fill& fill) override {
    const auto path = path_of(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return os_error();
    // Added as soon as the file is open, so written also names a file whose filling fails.
    written.push_back(path);
    if (auto filled = fill([&](std::span<const uint8_t> piece) {
          // The callback reports no failure; a failed write stays recorded in the stream until the
          // check after close.
          out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
        });
        !filled) {
      return filled;
    }
    // Closing flushes what is still buffered, so a full disk may show up only at this point.
    out.close();
    if (!out) return os_error();
    return {};
  }

  std::vector<fs::path> written;

 private:
  // Going through u8string makes fs::path read the name as UTF-8, whatever the system's narrow
  // encoding is.
  fs::path path_of(std::string_view name) const { return folder_ / fs::path(std::u8string(name.begin(), name.end())); }
  static std::unexpected<Error> os_error() {
    // A stream can fail without setting errno; EIO then keeps the error from carrying code 0.
    const int code = errno ? errno : EIO;
    return fail(std::strerror(code), code);
  }
  fs::path folder_;
};

}  // namespace

Result<> extract(std::span<const uint8_t> archive, Target& target) {
  const auto directory = find_directory(archive);
  if (!directory) return std::unexpected(directory.error());
  auto entries = read_directory(archive, *directory);
  if (!entries) return std::unexpected(entries.error());
  if (auto located = locate_data(archive, *directory, *entries); !located) {
    return std::unexpected(located.error());
  }

  // Nothing is written before every entry has passed the checks above.
  std::set<std::string_view> folders;
  const auto refused = [](const Entry& e, std::string_view what, const Error& error) {
    return fail("cannot " + std::string(what) + " " + shown(e.name) + ": " + error.message, error.os_code);
  };
  for (const auto& e : *entries) {
    const std::string_view name = e.name;
    // Makes parents before children: "a/b/c.txt" asks for "a" and then "a/b". For the folder entry
    // "a/b/" the last "/" makes the folder itself, so nothing is left to do for it after the loop.
    for (auto slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
      const auto parent = name.substr(0, slash);
      if (!folders.insert(parent).second) continue;
      if (auto made = target.make_folder(parent); !made) return refused(e, "create the folder for", made.error());
    }
    if (e.directory) continue;
    // Kept outside the callback, so that an unpacking error can be told from a failure of the
    // target.
    Result<> unpacked;
    auto written = target.write_file(name, [&](const Target::Write& write) {
      unpacked = unpack(archive.subspan(e.data_offset, e.compressed_size), e, write);
      return unpacked;
    });
    // Tested first because unpack's messages already name the entry. If write_file fails before it
    // calls the callback, unpacked still holds success and the next line reports the error.
    if (!unpacked) return unpacked;
    if (!written) return refused(e, "write", written.error());
  }
  return {};
}

Result<std::vector<fs::path>> extract(std::span<const uint8_t> archive, const fs::path& folder) {
  FolderTarget target(folder);
  if (auto extracted = extract(archive, target); !extracted) return std::unexpected(extracted.error());
  // Lists folders and files in the order they were made. The move is spelled out because return
  // does not move a member of a local object by itself.
  return std::move(target.written);
}

}  // namespace vorla::zip
