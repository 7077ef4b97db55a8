// Download and verification against the demo release server, with packages signed by minisign.
#include <gtest/gtest.h>

#include "tests/unit/updates/release_server.h"
#include "updates/download.h"
#include "updates/install.h"
#include "updates/verify.h"

namespace vorla::updates {
namespace {

using test_support::base64_of;
using test_support::minisign_sign;
using test_support::ReleaseServer;
using Json = nlohmann::json;

// Covers the path from an offered update to verified bytes in memory. The constructor fills an
// AvailableUpdate that would succeed as it stands: the package is on the server, and its signature
// is made with the test key. Tests then change one part, such as the URL, the limits or the
// signature, and call download_package, verify_package or apply_update. Progress is reported per
// piece, the finished callback comes after the last piece and before verification, and a failure
// of either step comes back as an error message.
class Download : public ::testing::Test {
 protected:
  Download() {
    package = std::string(300'000, 'p') + "MZ";
    server.put("package.exe", package);
    update.version = "0.2.0";
    update.product_name = "Vorla";
    update.download_url = server.url("package.exe");
    update.pubkey = test_support::test_pubkey();
    // Signs the copy in the server's root, so the file has to be put there first.
    update.signature = base64_of(minisign_sign(server.root() / "package.exe"));
  }

  ReleaseServer server;
  std::string package;
  AvailableUpdate update;
};

TEST_F(Download, StreamsTheWholePackageAndVerifiesBothModes) {
  // minisign signs either a BLAKE2b hash of the file or, in its legacy mode, the file itself; the
  // verifier has to accept both.
  for (bool prehashed : {true, false}) {
    update.signature = base64_of(minisign_sign(server.root() / "package.exe", prehashed));
    std::size_t received = 0, chunks = 0, finished = 0;
    std::optional<uint64_t> total;
    auto downloaded = download_package(
        update,
        [&](std::size_t length, std::optional<uint64_t> announced) {
          // No piece may be reported once the end has been announced.
          EXPECT_EQ(finished, 0u);
          received += length;
          ++chunks;
          total = announced;
        },
        [&] { ++finished; });
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    EXPECT_EQ(std::string(downloaded->begin(), downloaded->end()), package);
    EXPECT_EQ(received, package.size());
    // More than one call shows that progress is reported while streaming and not once at the end.
    EXPECT_GT(chunks, 1u);
    EXPECT_EQ(total, package.size());
    EXPECT_EQ(finished, 1u);
  }
}

// Without a Content-Length the buffer grows as the pieces come; no total is announced.
TEST_F(Download, StreamsAChunkedPackageOfUnknownLength) {
  update.download_url = server.url("chunked/package.exe");
  std::size_t received = 0;
  // Starts with a value, so that nullopt at the end can only have come from the callback.
  std::optional<uint64_t> total = 0;
  auto downloaded = download_package(update,
                                     [&](std::size_t length, std::optional<uint64_t> announced) {
                                       received += length;
                                       total = announced;
                                     },
                                     {});
  ASSERT_TRUE(downloaded) << downloaded.error().message;
  EXPECT_EQ(std::string(downloaded->begin(), downloaded->end()), package);
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(total, std::nullopt);
}

TEST_F(Download, ErrorStatusAndTransport) {
  update.download_url = server.url("status/404");
  auto missing = download_package(update, {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "`Download request failed with status: 404 Not Found`");
  // However long the error page says it is.
  update.download_url = server.url("error-huge/700000000");
  auto failing = download_package(update, {}, {});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message, "`Download request failed with status: 500 Internal Server Error`");

  update.download_url = "https://127.0.0.1:9/package.exe";
  auto refused = download_package(update, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("error sending request for url (https://127.0.0.1:9/package.exe): "))
      << refused.error().message;
}

// A package from a server that downgrades to http, never ends, announces too much, or stalls.
TEST_F(Download, HostileServersAreRefusedAndBounded) {
  // 4 << 20 is 4194304, the number in the two size messages below.
  update.limits.package_bytes = 4 << 20;
  update.limits.stall_timeout = std::chrono::seconds(1);
  struct Case {
    std::string url;
    std::string text;  // a part of the error's text
  };
  // Plain http is refused whether a redirect leads to it or the package URL names it. The size
  // bound holds for a body with no end and for one whose announced length is already too large.
  const Case cases[] = {
      {server.url("redirect-http/package.exe"), "Protocol \"http\" not supported"},
      {"http://127.0.0.1:9/package.exe", "Protocol \"http\" not supported"},
      {server.url("endless"), "the package is larger than 4194304 bytes"},
      {server.url("huge/1000000000"), "the package is larger than 4194304 bytes"},
      {server.url("stall/1000"), "nothing was received for 1 s"},
      {server.url("short/1000"), "the body ended after 1000 of the 2000 bytes its Content-Length announced"},
  };
  for (const auto& c : cases) {
    update.download_url = c.url;
    auto downloaded = download_package(update, {}, {});
    ASSERT_FALSE(downloaded) << c.url;
    EXPECT_NE(downloaded.error().message.find(c.text), std::string::npos)
        << c.url << ": " << downloaded.error().message;
  }
}

// A server that drips the package just fast enough for the stall bound ends at the deadline that
// the size bound and the slowest rate give (scaled down here: 4096 bytes at 4096 bytes/s, 1 s).
TEST_F(Download, ADripEndsAtTheDeadline) {
  update.limits.package_bytes = 4096;
  update.limits.package_rate = 4096;
  // 4096 bytes at 4096 bytes per second make 1 s; the defaults give 4096 s, so a slow download has
  // over an hour.
  EXPECT_EQ(update.limits.package_timeout(), std::chrono::seconds(1));
  EXPECT_EQ(UpdateLimits{}.package_timeout(), std::chrono::seconds(4096));
  update.download_url = server.url("drip/50");
  auto downloaded = download_package(update, {}, {});
  ASSERT_FALSE(downloaded);
  EXPECT_NE(downloaded.error().message.find("the operation timed out"), std::string::npos)
      << downloaded.error().message;
}

// A manifest that offers a newer version with a validly signed older package rolls nothing back.
TEST_F(Download, TheSignedVersionMustBeTheOfferedOne) {
  // The signature itself is valid. minisign's trusted comment is signed along with the package, so
  // the version in it cannot be altered without breaking verification, and it can be compared with
  // update.version.
  update.signature = base64_of(
      minisign_sign(server.root() / "package.exe", true, "timestamp:1765000000\tfile:package.exe\tversion:0.1.0"));
  auto older = download_package(update, {}, {});
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().message, "the signed package is for version 0.1.0, not 0.2.0");

  update.signature = base64_of(
      minisign_sign(server.root() / "package.exe", true, "timestamp:1765000000\tfile:package.exe\tversion:0.2.0"));
  auto same = download_package(update, {}, {});
  EXPECT_TRUE(same) << same.error().message;
}

TEST_F(Download, AUrlWithABlankIsRequestedInItsSerialisedForm) {
  server.put("a b.exe", package);
  // The flat manifest form, with url and signature at the top level. The signature made for
  // package.exe fits because the bytes are the same.
  const Json manifest = {{"version", "0.2.0"}, {"url", server.url("a b.exe")}, {"signature", update.signature}};
  auto read = read_manifest(manifest);
  ASSERT_TRUE(read) << read.error().message;
  update.download_url = read->package->url;
  auto downloaded = download_package(update, {}, {});
  EXPECT_TRUE(downloaded) << downloaded.error().message;
}

// The signature file's lines, to tamper with one.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Text after the last newline is dropped. For "a\nb\n" the first find gives 1 and the second 3;
  // start is then 4, the size, and the loop ends with a and b.
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start = end + 1)) {
    out.push_back(text.substr(start, end - start));
    start = end + 1;
    if (start >= text.size()) break;
  }
  return out;
}
// Undoes lines() for a text that ends in a newline.
std::string joined(const std::vector<std::string>& l) {
  std::string out;
  for (const auto& line : l) out += line + "\n";
  return out;
}

TEST_F(Download, VerificationFailuresHaveTheirTexts) {
  const auto root = server.root();
  const auto sig = minisign_sign(root / "package.exe");
  auto l = lines(sig);
  // Untrusted comment, signature, trusted comment, and the global signature that covers the
  // trusted comment.
  ASSERT_EQ(l.size(), 4u);

  // Another key pair, made now.
  ASSERT_EQ(test_support::run({"minisign", "-G", "-W", "-f", "-p", (root / "other.pub").string(), "-s",
                               (root / "other.key").string()}),
            0);
  // The same bytes under another name, so that the key is the only thing that differs.
  test_support::write_file(root / "copy.exe", package);
  ASSERT_EQ(test_support::run({"minisign", "-S", "-s", (root / "other.key").string(), "-m",
                               (root / "copy.exe").string(), "-x", (root / "other.sig").string()}),
            0);

  auto tampered_comment = l;
  // Index 2 is the trusted comment; the global signature no longer fits it.
  tampered_comment[2] += "!";
  auto unknown_algorithm = l;
  {
    auto raw = base64::decode(l[1]).value();
    // The decoded line starts with a two-byte algorithm identifier, and this changes its second
    // byte.
    raw[1] = 'X';
    unknown_algorithm[1] = base64::encode(raw);
  }
  const std::string crlf = l[0] + "\r\n" + l[1] + "\r\n" + l[2] + "\r\n" + l[3] + "\r\n";

  struct Case {
    const char* what;
    std::string signature;
    std::string pubkey;
    std::string package;
    std::string text;  // the beginning of the error's text
  };
  const std::string key = test_support::test_pubkey();
  // The updater expects signature and key files wrapped once more in base64. The two "itself" rows
  // pass them unwrapped and fail at that outer decoding, before a signature is compared with the
  // package.
  const Case cases[] = {
      {"good, CRLF", base64_of(crlf), key, package, "ok"},
      {"other key", base64_of(test_support::read_file(root / "other.sig")), key, package,
       "The signature was created with a different key than the one provided"},
      {"tampered package", base64_of(sig), key, package + "x", "The signature verification failed"},
      {"tampered trusted comment", base64_of(joined(tampered_comment)), key, package,
       "The signature verification failed"},
      {"unknown algorithm", base64_of(joined(unknown_algorithm)), key, package,
       "This signature algorithm is not supported by this implementation"},
      {"missing line", base64_of(l[0] + "\n" + l[1] + "\n"), key, package, "Invalid encoding in minisign data"},
      {"signature file itself", sig, key, package, "base64: the length "},
      {"key file itself", base64_of(sig), test_support::read_file(VORLA_TEST_PUBLIC_KEY), package,
       "base64: the length "},
      {"signature not text", base64_of("\xff\xfe not text"), key, package,
       "The signature //4gbm90IHRleHQ= could not be decoded"},
  };
  for (const auto& c : cases) {
    auto verified = verify_package(std::span(reinterpret_cast<const uint8_t*>(c.package.data()), c.package.size()),
                                   c.signature, c.pubkey);
    if (c.text == "ok") {
      EXPECT_TRUE(verified) << c.what << ": " << verified.error().message;
      continue;
    }
    ASSERT_FALSE(verified) << c.what;
    EXPECT_TRUE(verified.error().message.starts_with(c.text)) << c.what << ": " << verified.error().message;
  }
  // An empty package makes no difference, as decoding the signature comes first.
  auto not_text = verify_package({}, base64_of("\xff\xfe not text"), key);
  EXPECT_EQ(not_text.error().message,
            "The signature " + base64_of("\xff\xfe not text") +
                " could not be decoded, please check if it is a valid base64 string. The signature must be the "
                "contents of the `.sig` file generated by the release packaging tool, as a string.");
}

TEST_F(Download, NothingReachesTheDiskBeforeVerification) {
  test_support::TempDir temp;
  // Temporary files would land in this empty directory, where the last check can see them.
  setenv("TMPDIR", temp.path().c_str(), 1);
  update.download_url = server.url("package.exe");
  // Replaced after the constructor signed it, so the download succeeds and the verification fails.
  test_support::write_file(server.root() / "package.exe", package + "tampered");
  bool finished = false;
  auto applied = apply_update(update, {}, [&] { finished = true; });
  // Cleared before the first ASSERT, which could otherwise leave the variable set for later tests.
  unsetenv("TMPDIR");
  ASSERT_FALSE(applied);
  // Finished marks the end of the download and says nothing about the signature.
  EXPECT_TRUE(finished);
  EXPECT_EQ(applied.error().message, "The signature verification failed");
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

}  // namespace
}  // namespace vorla::updates
