#include "base/zip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace vorla {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

Bytes read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

Bytes deflate_raw(std::span<const uint8_t> data) {
  z_stream stream{};
  deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&stream, data.size()));
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Hand-built archives: one local header + data per entry, then the central directory.
struct Member {
  std::string name;
  Bytes content;
  bool deflate = false;
  uint32_t external = 0;  // mode << 16 for Unix entries
  uint16_t flags = 0;
  uint16_t method_override = 0xffff;
  int64_t size_delta = 0;  // added to the declared uncompressed size
  uint32_t crc_xor = 0;
  std::string local_name;  // when set, differs from the central name
};

struct Builder {
  Bytes out;
  Bytes central;
  uint16_t count = 0;

  void u16(Bytes& b, uint32_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
  void u32(Bytes& b, uint32_t v) { u16(b, v & 0xffff), u16(b, v >> 16); }

  // Adds a central header for data already placed at `offset` with local name `name`.
  void central_entry(const Member& m, uint32_t offset, uint16_t method, uint32_t crc, uint32_t compressed,
                     uint32_t size) {
    u32(central, 0x02014b50);
    u16(central, 0x031e);  // made by Unix
    u16(central, 20);
    u16(central, m.flags);
    u16(central, method);
    u32(central, 0);
    u32(central, crc);
    u32(central, compressed);
    u32(central, size);
    u16(central, static_cast<uint32_t>(m.name.size()));
    u16(central, 0), u16(central, 0), u16(central, 0), u16(central, 0);
    u32(central, m.external);
    u32(central, offset);
    central.insert(central.end(), m.name.begin(), m.name.end());
    ++count;
  }

  uint32_t add(const Member& m) {
    const Bytes data = m.deflate ? deflate_raw(m.content) : m.content;
    const uint16_t method = m.method_override != 0xffff ? m.method_override : m.deflate ? 8 : 0;
    const uint32_t crc =
        static_cast<uint32_t>(crc32(0, m.content.data(), static_cast<uInt>(m.content.size()))) ^ m.crc_xor;
    const auto offset = static_cast<uint32_t>(out.size());
    const std::string& local_name = m.local_name.empty() ? m.name : m.local_name;
    u32(out, 0x04034b50);
    u16(out, 20);
    u16(out, m.flags);
    u16(out, method);
    u32(out, 0);
    u32(out, crc);
    u32(out, static_cast<uint32_t>(data.size()));
    u32(out, static_cast<uint32_t>(m.content.size()));
    u16(out, static_cast<uint32_t>(local_name.size()));
    u16(out, 0);
    out.insert(out.end(), local_name.begin(), local_name.end());
    out.insert(out.end(), data.begin(), data.end());
    central_entry(m, offset, method, crc, static_cast<uint32_t>(data.size()),
                  static_cast<uint32_t>(int64_t(m.content.size()) + m.size_delta));
    return offset;
  }

  Bytes finish(int count_delta = 0) {
    Bytes archive = out;
    const auto offset = static_cast<uint32_t>(archive.size());
    archive.insert(archive.end(), central.begin(), central.end());
    u32(archive, 0x06054b50);
    u16(archive, 0), u16(archive, 0);
    u16(archive, count + count_delta), u16(archive, count + count_delta);
    u32(archive, static_cast<uint32_t>(central.size()));
    u32(archive, offset);
    u16(archive, 0);
    return archive;
  }
};

Bytes archive_of(std::initializer_list<Member> members) {
  Builder b;
  for (const auto& m : members) b.add(m);
  return b.finish();
}

// Extraction happens in <temp>/out; anything else appearing in <temp> escaped.
class ZipExtract : public testing::Test {
 protected:
  void SetUp() override { fs::create_directory(folder()); }
  fs::path folder() const { return dir_.path() / "out"; }

  Result<std::vector<fs::path>> extract(std::span<const uint8_t> archive) { return zip::extract(archive, folder()); }
  // Fails the test when anything exists outside the folder, or inside it when it must be empty.
  void expect_nothing_written(bool inside_too = true) const {
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (entry.path() == folder()) continue;
      const bool outside = entry.path().lexically_relative(folder()).begin()->string() == "..";
      EXPECT_FALSE(outside || inside_too) << "written: " << entry.path();
    }
  }

  test_support::TempDir dir_;
};

TEST_F(ZipExtract, HostileNamesAndLinksWriteNothing) {
  struct Case {
    Member member;
    std::string error;
  };
  const auto refused = [](std::string name, std::string why) { return "ZIP entry \"" + name + "\" refused: " + why; };
  const std::vector<Case> cases = {
      {{"../evil.txt", bytes_of("x")}, refused("../evil.txt", "\".\" or \"..\" in the name")},
      {{"a/../../evil.txt", bytes_of("x")}, refused("a/../../evil.txt", "\".\" or \"..\" in the name")},
      {{"a/..", bytes_of("x")}, refused("a/..", "\".\" or \"..\" in the name")},
      {{"./a", bytes_of("x")}, refused("./a", "\".\" or \"..\" in the name")},
      {{"/tmp/evil.txt", bytes_of("x")}, refused("/tmp/evil.txt", "absolute name")},
      {{"C:/evil.txt", bytes_of("x")}, refused("C:/evil.txt", "drive letter or \":\" in the name")},
      {{"C:evil.txt", bytes_of("x")}, refused("C:evil.txt", "drive letter or \":\" in the name")},
      {{"setup.exe:stream", bytes_of("x")}, refused("setup.exe:stream", "drive letter or \":\" in the name")},
      {{"..\\evil.txt", bytes_of("x")}, refused("..\\\\evil.txt", "backslash in the name")},
      {{"a\\b.txt", bytes_of("x")}, refused("a\\\\b.txt", "backslash in the name")},
      {{"a//b.txt", bytes_of("x")}, refused("a//b.txt", "empty path component")},
      {{".. /evil.txt", bytes_of("x")}, refused(".. /evil.txt", "a path component ends with \".\" or a space")},
      {{".../evil.txt", bytes_of("x")}, refused(".../evil.txt", "a path component ends with \".\" or a space")},
      {{"setup.exe.", bytes_of("x")}, refused("setup.exe.", "a path component ends with \".\" or a space")},
      {{"a/NUL", bytes_of("x")}, refused("a/NUL", "a Windows device name in the name")},
      {{"com1.exe", bytes_of("x")}, refused("com1.exe", "a Windows device name in the name")},
      {{"Con.txt/x", bytes_of("x")}, refused("Con.txt/x", "a Windows device name in the name")},
      {{"", bytes_of("x")}, refused("", "empty name")},
      {{std::string("a\0b", 3), bytes_of("x")}, refused("a\\x00b", "NUL in the name")},
      {{"\xc0\xaf.txt", bytes_of("x")}, refused("\\xc0\\xaf.txt", "the name is not UTF-8")},
      {{"link", bytes_of("/etc/passwd"), false, 0120777u << 16}, refused("link", "symbolic links are not extracted")},
      {{"dir/link", bytes_of("../.."), true, 0120755u << 16}, refused("dir/link", "symbolic links are not extracted")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member.name);
    // A harmless entry first: nothing at all is written when a later entry is refused.
    Builder b;
    b.add({"notes.txt", bytes_of("hello")});
    b.add(c.member);
    const auto result = extract(b.finish());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
    expect_nothing_written();
  }
}

TEST_F(ZipExtract, HandBuiltEntriesExtract) {
  Bytes large(300 * 1024);
  std::mt19937 random(3);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = i % 3 ? uint8_t(random()) : 'a';
  const auto archive = archive_of({
      {"notes.txt", bytes_of("release notes\n")},
      {"bin/", {}},
      {"console.txt", bytes_of("not a device")},
      {".hidden", bytes_of("dot file")},
      {"bin/setup.exe", large, true},
      {"empty", {}, true},
      {"deep/er/\xc3\xa9t\xc3\xa9.txt", bytes_of("utf-8 name")},
  });
  const auto result = extract(archive);
  ASSERT_TRUE(result) << result.error().message;
  const fs::path out = folder();
  const std::vector<fs::path> expected = {
      out / "notes.txt", out / "bin",           out / "console.txt",
      out / ".hidden",   out / "bin/setup.exe", out / "empty",
      out / "deep",      out / "deep/er",       out / fs::path(u8"deep/er/\u00e9t\u00e9.txt")};
  EXPECT_EQ(*result, expected);
  EXPECT_EQ(read_file(out / "bin/setup.exe"), large);
  EXPECT_EQ(read_file(out / "notes.txt"), bytes_of("release notes\n"));
  EXPECT_TRUE(read_file(out / "empty").empty());
  expect_nothing_written(false);
}

TEST_F(ZipExtract, DamagedOrDishonestArchivesFailCleanly) {
  Bytes zeros(4 << 20, 0);
  Builder good;
  good.add({"a.txt", bytes_of("alpha")});
  good.add({"b.txt", bytes_of("beta")});
  const Bytes archive = good.finish();
  const std::size_t directory = good.out.size();

  Builder overlap;  // "inner" lies inside the data of "outer", the shape of an overlapping zip bomb
  {
    Builder inner;
    inner.add({"inner", bytes_of("shared bytes")});
    overlap.add({"outer", inner.out});
    overlap.central_entry({"inner"}, 30 + 5, 0, static_cast<uint32_t>(crc32(0, (const Bytef*)"shared bytes", 12)), 12,
                          12);
  }
  Builder twice;
  twice.add({"same", bytes_of("1")});
  twice.central_entry({"same"}, 0, 0, static_cast<uint32_t>(crc32(0, (const Bytef*)"1", 1)), 1, 1);

  struct Case {
    std::string name;
    Bytes archive;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "invalid ZIP archive: too short for an end of central directory record"},
      {"end record cut off", Bytes(archive.begin(), archive.end() - 1),
       "invalid ZIP archive: no end of central directory record"},
      {"central directory cut short",
       [&] {
         Bytes cut(archive.begin(), archive.begin() + directory + 30);
         const Bytes tail(archive.end() - 22, archive.end());
         cut.insert(cut.end(), tail.begin(), tail.end());
         return cut;
       }(),
       "invalid ZIP archive: the central directory is cut short"},
      {"central directory larger than the archive",
       [&] {
         Bytes bad = archive;
         bad[bad.size() - 10] = 0xff;  // size of the central directory
         return bad;
       }(),
       "invalid ZIP archive: the central directory is larger than the archive"},
      {"more entries declared than present", good.finish(1),
       "invalid ZIP archive: central directory truncated or damaged at entry 3"},
      {"not a zip", bytes_of("%PDF-1.7 this is no archive at all"),
       "invalid ZIP archive: no end of central directory record"},
      {"zip bomb ratio", archive_of({{"zeros", zeros, true}}),
       "ZIP archive refused: it would unpack to more than 100 times its size"},
      {"inflates past its declared size",
       archive_of({{"big", bytes_of(std::string(5000, 'x')), true, 0, 0, 0xffff, -1}}),
       "ZIP entry \"big\" refused: it inflates past its declared size"},
      {"shorter than declared", archive_of({{"short", bytes_of(std::string(5000, 'x')), true, 0, 0, 0xffff, 1}}),
       "ZIP entry \"short\": shorter than its declared size"},
      {"stored sizes differ", archive_of({{"s", bytes_of("abc"), false, 0, 0, 0xffff, 1}}),
       "invalid ZIP archive: stored entry \"s\" has two different sizes"},
      {"crc", archive_of({{"c", bytes_of("abc"), false, 0, 0, 0xffff, 0, 1}}), "ZIP entry \"c\": CRC-32 mismatch"},
      {"corrupt deflate", archive_of({{"d", bytes_of("\xff\xff\xff\xff"), false, 0, 0, 8}}),
       "ZIP entry \"d\": corrupt compressed data (invalid block type)"},
      {"encrypted", archive_of({{"e", bytes_of("abc"), false, 0, 1}}),
       "ZIP entry \"e\": encrypted entries are not supported"},
      {"bzip2", archive_of({{"z", bytes_of("abc"), false, 0, 0, 12}}),
       "ZIP entry \"z\": compression method 12 is not supported"},
      {"local name differs", archive_of({{"setup.exe", bytes_of("abc"), false, 0, 0, 0xffff, 0, 0, "../x.exe"}}),
       "invalid ZIP archive: local and central names of entry \"setup.exe\" differ"},
      {"overlapping entries", overlap.finish(), "invalid ZIP archive: entries \"outer\" and \"inner\" overlap"},
      {"duplicate names", twice.finish(), "invalid ZIP archive: entry \"same\" appears twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = extract(c.archive);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
    expect_nothing_written(c.name != "inflates past its declared size" && c.name != "shorter than declared" &&
                           c.name != "crc" && c.name != "corrupt deflate");
    fs::remove_all(folder());
    fs::create_directory(folder());
  }
}

TEST_F(ZipExtract, DataInFrontOfTheArchive) {
  const auto archive = archive_of({{"setup.exe", bytes_of("MZ installer")}});
  for (const Bytes& prefix : {bytes_of("PK00"), Bytes(4096, 0x90)}) {
    Bytes shifted = prefix;
    shifted.insert(shifted.end(), archive.begin(), archive.end());
    const auto result = extract(shifted);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(read_file(folder() / "setup.exe"), bytes_of("MZ installer"));
  }
}

#ifdef VORLA_ZIP_PROGRAM

void write_file(const fs::path& path, std::span<const uint8_t> bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Archives made by the zip tool: deflated and stored, zip64 records, data descriptors, links.
class ZipTool : public ZipExtract {
 protected:
  void SetUp() override {
    ZipExtract::SetUp();
    fs::create_directories(source() / "docs/deep");
    write_file(source() / "notes.txt", bytes_of("notes\n"));
    payload_.resize(1 << 20);
    std::mt19937 random(5);
    for (std::size_t i = 0; i < payload_.size(); ++i) payload_[i] = i % 7 ? uint8_t(random() % 16) : 0;
    write_file(source() / "setup.exe", payload_);
    write_file(source() / "docs/deep/readme.md", bytes_of("# readme\n"));
  }
  fs::path source() const { return work_.path() / "source"; }
  // Runs zip in the source folder; "{}" in the command stands for the archive's path.
  Bytes zip(const std::string& command_line) {
    const auto archive = work_.path() / "made.zip";
    fs::remove(archive);
    std::string command = "cd '" + source().string() + "' && " + command_line;
    command.replace(command.find("{}"), 2, "'" + archive.string() + "'");
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_file(archive);
  }
  test_support::TempDir work_;  // sources and archives, apart from the extraction folder
  Bytes payload_;
};

TEST_F(ZipTool, DeflatedStoredAndZip64) {
  for (const std::string options : {"-r", "-r -0", "-r -fz", "-r -fz -0"}) {
    SCOPED_TRACE(options);
    const auto result = extract(zip(VORLA_ZIP_PROGRAM " -q " + options + " {} notes.txt setup.exe docs"));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->size(), 5u);  // notes.txt, setup.exe, docs, docs/deep, readme.md
    EXPECT_EQ(read_file(folder() / "setup.exe"), payload_);
    EXPECT_EQ(read_file(folder() / "docs/deep/readme.md"), bytes_of("# readme\n"));
    expect_nothing_written(false);
    fs::remove_all(folder());
    fs::create_directory(folder());
  }
}

TEST_F(ZipTool, StreamedWithDataDescriptors) {
  // Written to a pipe, zip cannot seek back and puts sizes and CRC behind the data. (Its -fz
  // output on a pipe is damaged: its own unzip refuses it.)
  const auto archive = zip("cat setup.exe | " VORLA_ZIP_PROGRAM " -q - - | cat > {}");
  ASSERT_GT(archive.size(), 8u);
  ASSERT_TRUE(archive[6] & 0x08) << "the tool wrote no data descriptor";
  const auto result = extract(archive);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(read_file(folder() / "-"), payload_);
}

TEST_F(ZipTool, SymbolicLinksAndZipSlipFromTheTool) {
  fs::create_symlink("/etc", source() / "etc-link");
  const auto link = extract(zip(VORLA_ZIP_PROGRAM " -q -y {} notes.txt etc-link"));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message, "ZIP entry \"etc-link\" refused: symbolic links are not extracted");
  expect_nothing_written();

  // zip keeps "../" in names given on its command line.
  fs::create_directories(source() / "inner");
  const auto archive = work_.path() / "made.zip";
  fs::remove(archive);
  const std::string command =
      "cd '" + (source() / "inner").string() + "' && " VORLA_ZIP_PROGRAM " -q '" + archive.string() + "' ../notes.txt";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto slip = extract(read_file(archive));
  ASSERT_FALSE(slip);
  EXPECT_EQ(slip.error().message, "ZIP entry \"../notes.txt\" refused: \".\" or \"..\" in the name");
  expect_nothing_written();
}

#endif

}  // namespace
}  // namespace vorla
