#include "base/minisign.h"

namespace vorla::minisign {
Result<PublicKey> read_public_key(std::string_view) { return fail("not implemented yet"); }
Result<Signature> read_signature(std::string_view) { return fail("not implemented yet"); }
Result<> verify(const PublicKey&, const Signature&, std::span<const uint8_t>) { return fail("not implemented yet"); }
}  // namespace vorla::minisign
