/*
 * Converts a host name with an ICU UTS #46 object opened for each call, so no state is shared
 * between calls. ICU reports trouble in two ways: a status code for a failed call and a bit set
 * for a refused name. Both end as a short reason in the unexpected value.
 */
#include "vez/platform/host_name_idna.hpp"

#include <fmt/format.h>
#include <unicode/uidna.h>

#include <climits>
#include <memory>

namespace vez::platform {
namespace {

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// The rules as web browsers apply them to a URL's host: non-transitional (ß and ς stay as they
// are), right-to-left labels and joiners checked.
constexpr std::uint32_t kOptions = UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ;

// Several bits can be set at once and the first test that matches decides the text: a name with
// both an empty label and a disallowed character gives "a label is empty". Bits without a test,
// such as a leading hyphen, reach the hexadecimal fallback.
std::string describe(std::uint32_t errors) {
  if ((errors & (UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG)) != 0) return "a label is too long";
  if ((errors & UIDNA_ERROR_EMPTY_LABEL) != 0) return "a label is empty";
  if ((errors & UIDNA_ERROR_DISALLOWED) != 0) return "it holds a character that a host name cannot have";
  if ((errors & UIDNA_ERROR_BIDI) != 0) return "it mixes right-to-left and left-to-right text in a way IDNA refuses";
  if ((errors & (UIDNA_ERROR_CONTEXTJ | UIDNA_ERROR_CONTEXTO_PUNCTUATION | UIDNA_ERROR_CONTEXTO_DIGITS)) != 0) {
    return "it holds a joiner or punctuation where IDNA refuses it";
  }
  if ((errors & UIDNA_ERROR_PUNYCODE) != 0) return "an \"xn--\" label is not valid Punycode";
  return fmt::format("IDNA refuses it (errors 0x{:x})", errors);
}

}  // namespace

std::expected<std::string, std::string> host_name_to_ascii(std::string_view name) {
  if (name.size() > INT_MAX / 4) return std::unexpected(std::string("a label is too long"));
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UIDNA, IdnaCloser> idna(uidna_openUTS46(kOptions, &status));
  if (U_FAILURE(status)) return std::unexpected(fmt::format("IDNA is not available ({})", u_errorName(status)));

  std::string out(name.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    // ICU does nothing when it is handed a failed status, so the overflow of the first attempt
    // must be cleared before the second.
    status = U_ZERO_ERROR;
    const int32_t length = uidna_nameToASCII_UTF8(idna.get(), name.data(), static_cast<int32_t>(name.size()),
                                                  out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the full length it needs, so one retry is enough.
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (status == U_INVALID_CHAR_FOUND || status == U_ILLEGAL_CHAR_FOUND) {
      return std::unexpected(std::string("it is not UTF-8 text"));
    }
    if (U_FAILURE(status)) return std::unexpected(fmt::format("IDNA failed ({})", u_errorName(status)));
    // A refused name still leaves a successful status; only these bits show it.
    if (info.errors != 0) return std::unexpected(describe(info.errors));
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::unexpected(std::string("a label is too long"));
}

}  // namespace vez::platform
