#pragma once

#include <string_view>

// The rules by which a certificate's DNS name names a host, for the TLS layer that checks names
// itself (Schannel's own check reads the subject's common name and partial wildcards). They are
// OpenSSL's with X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, which the POSIX layer uses.
namespace tavorel::platform {

// Whether `pattern`, one DNS name of a certificate's subjectAltName, names `host` (one trailing
// dot of the host aside). Letters compare without case. A wildcard counts only as the whole
// leftmost label ("*.example.com", never "f*.example.com" or "*.com"), followed by at least two
// labels, and stands for exactly one non-empty label.
bool certificate_name_matches(std::string_view pattern, std::string_view host);

}  // namespace tavorel::platform
