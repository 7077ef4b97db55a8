#include "base/ed25519.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vorla {
namespace {

// libgcrypt wants one initialisation per process; another library in the process may have done it.
void initialise_gcrypt() {
  static const bool initialised = [] {
    if (!gcry_check_version(GCRYPT_VERSION)) {
      std::fputs("libgcrypt is older than the version this program was built with\n", stderr);
      std::abort();
    }
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);  // nothing secret passes through here
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
  }();
  (void)initialised;
}

template <class T, void (*release)(T)>
struct Releaser {
  void operator()(T handle) const { release(handle); }
};
using Mpi = std::unique_ptr<gcry_mpi, Releaser<gcry_mpi_t, gcry_mpi_release>>;
using Point = std::unique_ptr<gcry_mpi_point, Releaser<gcry_mpi_point_t, gcry_mpi_point_release>>;
using Context = std::unique_ptr<gcry_context, Releaser<gcry_ctx_t, gcry_ctx_release>>;
using Digest = std::unique_ptr<gcry_md_handle, Releaser<gcry_md_hd_t, gcry_md_close>>;

// The order L of the base point, little-endian.
constexpr uint8_t GROUP_ORDER[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// S must be below L (RFC 8032 5.1.7), or one signature has several encodings.
bool is_canonical_scalar(std::span<const uint8_t> s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] != GROUP_ORDER[i]) return s[i] < GROUP_ORDER[i];
  }
  return false;
}

// The y coordinate of an encoded point must be below p = 2^255 - 19 (RFC 8032 5.1.3).
bool is_canonical_point(std::span<const uint8_t> encoded) {
  if ((encoded[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i >= 1; --i) {
    if (encoded[i] != 0xff) return true;
  }
  return encoded[0] < 0xed;
}

Mpi from_little_endian(std::span<const uint8_t> bytes) {
  uint8_t big_endian[64];
  std::reverse_copy(bytes.begin(), bytes.end(), big_endian);
  gcry_mpi_t value = nullptr;
  if (gcry_mpi_scan(&value, GCRYMPI_FMT_USG, big_endian, bytes.size(), nullptr)) return nullptr;
  return Mpi(value);
}

// The 32-byte encoding of a point: y little-endian, the parity of x in the top bit.
bool encode_point(gcry_mpi_point_t point, gcry_ctx_t context, uint8_t (&out)[32]) {
  Mpi x(gcry_mpi_new(0)), y(gcry_mpi_new(0));
  if (gcry_mpi_ec_get_affine(x.get(), y.get(), point, context)) return false;
  uint8_t big_endian[32];
  std::size_t length = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, big_endian, sizeof big_endian, &length, y.get())) return false;
  std::fill(out, out + 32, 0);
  std::reverse_copy(big_endian, big_endian + length, out);
  if (gcry_mpi_test_bit(x.get(), 0)) out[31] |= 0x80;
  return true;
}

}  // namespace

namespace ed25519 {

// RFC 8032 5.1.7 on libgcrypt's curve arithmetic: R == encode([S]B - [h]A) with
// h = SHA-512(R || A || M) mod L. The message is hashed where it lies: libgcrypt's own EdDSA entry
// point takes it inside an S-expression, which copies it and cannot hold more than 64 KiB.
bool verify(std::span<const uint8_t> public_key, std::span<const uint8_t> signature, std::span<const uint8_t> message) {
  if (public_key.size() != PUBLIC_KEY_SIZE || signature.size() != SIGNATURE_SIZE) return false;
  const auto r = signature.first(32);
  const auto s = signature.subspan(32);
  if (!is_canonical_scalar(s) || !is_canonical_point(public_key)) return false;
  initialise_gcrypt();

  gcry_ctx_t raw_context = nullptr;
  if (gcry_mpi_ec_new(&raw_context, nullptr, "Ed25519")) return false;
  const Context context(raw_context);

  const Mpi encoded_key(gcry_mpi_set_opaque_copy(nullptr, public_key.data(), 8 * 32));
  const Point a(gcry_mpi_point_new(0));
  if (gcry_mpi_ec_decode_point(a.get(), encoded_key.get(), context.get())) return false;

  gcry_md_hd_t raw_digest = nullptr;
  if (gcry_md_open(&raw_digest, GCRY_MD_SHA512, 0)) return false;
  const Digest digest(raw_digest);
  gcry_md_write(digest.get(), r.data(), r.size());
  gcry_md_write(digest.get(), public_key.data(), public_key.size());
  gcry_md_write(digest.get(), message.data(), message.size());
  const uint8_t* hash = gcry_md_read(digest.get(), GCRY_MD_SHA512);
  if (!hash) return false;

  const Mpi order(gcry_mpi_ec_get_mpi("n", context.get(), 1));
  const Mpi prime(gcry_mpi_ec_get_mpi("p", context.get(), 1));
  const Point base(gcry_mpi_ec_get_point("g", context.get(), 1));
  const Mpi h = from_little_endian({hash, 64});
  const Mpi scalar = from_little_endian(s);
  if (!order || !prime || !base || !h || !scalar) return false;
  gcry_mpi_mod(h.get(), h.get(), order.get());

  // -A is (-x, y) on an Edwards curve.
  Mpi x(gcry_mpi_new(0)), y(gcry_mpi_new(0));
  if (gcry_mpi_ec_get_affine(x.get(), y.get(), a.get(), context.get())) return false;
  gcry_mpi_subm(x.get(), prime.get(), x.get(), prime.get());
  const Point minus_a(gcry_mpi_point_snatch_set(nullptr, x.release(), y.release(), gcry_mpi_set_ui(nullptr, 1)));

  const Point sb(gcry_mpi_point_new(0)), ha(gcry_mpi_point_new(0)), check(gcry_mpi_point_new(0));
  gcry_mpi_ec_mul(sb.get(), scalar.get(), base.get(), context.get());
  gcry_mpi_ec_mul(ha.get(), h.get(), minus_a.get(), context.get());
  gcry_mpi_ec_add(check.get(), sb.get(), ha.get(), context.get());

  uint8_t encoded[32];
  return encode_point(check.get(), context.get(), encoded) && std::equal(r.begin(), r.end(), encoded);
}

}  // namespace ed25519

namespace blake2b {

std::array<uint8_t, DIGEST_512_SIZE> digest_512(std::span<const uint8_t> data) {
  initialise_gcrypt();
  std::array<uint8_t, DIGEST_512_SIZE> digest{};
  gcry_md_hash_buffer(GCRY_MD_BLAKE2B_512, digest.data(), data.data(), data.size());
  return digest;
}

}  // namespace blake2b
}  // namespace vorla
