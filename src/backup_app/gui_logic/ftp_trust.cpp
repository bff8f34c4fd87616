/*
 * Builds the texts of the questions the FTP settings ask before trusting a server certificate or
 * before dropping a pinned one.
 */
#include "backup_app/gui_logic/ftp_trust.h"

namespace tavorel::gui_logic {

FtpTrustQuestion ftp_trust_question(const std::string& failure,
                                    const platform::TlsCertificateInfo& cert,
                                    const std::string& pinned) {
    // The certificate details are shared by both questions.
    const std::string details = "Assunto: " + cert.subject + "\nEmissor: " + cert.issuer +
                                "\nVálido de " + cert.not_before + " até " + cert.not_after +
                                "\nSHA-256: " + cert.sha256;
    // Only a pin that exists and differs from the certificate counts as a change. That case asks
    // twice and leaves out `failure` in favour of the change warning.
    if (!pinned.empty() && pinned != cert.sha256) {
        return {
            .text =
                "ATENÇÃO: o certificado do servidor FTP mudou.\n\nO certificado confiado tinha a "
                "impressão "
                "digital SHA-256 " +
                pinned +
                ", mas o servidor apresentou outro. É exatamente assim que aparece um atacante no "
                "meio do "
                "caminho tentando capturar a senha e os backups.\n\nCertificado apresentado "
                "agora:\n" +
                details +
                "\n\nConfie no novo certificado somente se o administrador do servidor confirmou a "
                "troca e a "
                "impressão digital acima. Confiar no novo certificado?",
            .confirmation =
                "Tem certeza? O certificado confiado será substituído pelo novo (SHA-256 " +
                cert.sha256 + "). Se o servidor não foi trocado de propósito, responda Não.",
        };
    }
    // There is no pin, or the pin equals the certificate. The check's own message leads, and one
    // answer is enough.
    return {
        .text = failure + "\n\n" + details +
                "\n\nConfie neste certificado somente se a impressão digital SHA-256 for a que o "
                "administrador do "
                "servidor informou. Confiar neste certificado?",
        .confirmation = std::nullopt,
    };
}

std::optional<std::string> ftp_untick_tls_question(const std::string& pinned) {
    // With nothing pinned, unticking TLS needs no question.
    if (pinned.empty())
        return std::nullopt;
    return "Sem TLS, o usuário, a senha e os arquivos vão ao servidor FTP sem criptografia, e o "
           "certificado confiado deste servidor (SHA-256 " +
           pinned + ") será esquecido.\n\nDesmarcar TLS e esquecer o certificado?";
}

}  // namespace tavorel::gui_logic
