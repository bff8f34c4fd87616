#pragma once

#include <optional>
#include <string>

#include "backup_app/platform/tls_socket.h"

// What "Testar" asks when the server's certificate did not pass the check.
namespace tavorel::gui_logic {

struct FtpTrustQuestion {
    // The first box: what is wrong, what the certificate says, and whether to trust it.
    std::string text;
    // For a certificate that replaced a pinned one, the second box that must also be answered
    // yes; absent otherwise.
    std::optional<std::string> confirmation;
};

// `failure` is the check's message; `pinned` the fingerprint the window state holds (empty when
// none). A pinned fingerprint that differs from the certificate's means the certificate changed.
FtpTrustQuestion ftp_trust_question(const std::string& failure, const platform::TlsCertificateInfo& cert,
                                    const std::string& pinned);

// What the FTP dialog asks when "Usar TLS" is unticked while the certificate whose fingerprint is
// `pinned` is trusted: a pinned certificate means TLS, so without TLS the pin goes. Absent when
// nothing is pinned (nothing to ask).
std::optional<std::string> ftp_untick_tls_question(const std::string& pinned);

}  // namespace tavorel::gui_logic
