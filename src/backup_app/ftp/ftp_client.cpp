#include "backup_app/ftp/ftp_client.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "backup_app/platform/tls_fingerprint.h"

namespace tavorel::ftp {

const char* const FTP_LINE_BREAK_REASON =
    "O nome contém quebra de linha (CR ou LF) e não pode ser enviado ao servidor FTP.";

const char* const FTP_REPLY_TOO_LONG = "Resposta do servidor FTP longa demais (mais de 1000 linhas ou 64 KiB).";

const char* const FTP_LISTING_TOO_LONG =
    "Listagem do servidor FTP longa demais (mais de 1 milhão de itens ou 256 MiB).";

namespace {

using Clock = FtpClient::Clock;
using Deadline = Clock::time_point;

bool has_line_break(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

bool starts_with_code(const std::string& line) {
    return line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
           std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2]));
}

// Reads a whole number of at most 5 digits at `pos`; -1 when there is none.
int read_number(const std::string& text, std::size_t& pos) {
    std::size_t start = pos;
    int value = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) && pos - start < 5)
        value = value * 10 + (text[pos++] - '0');
    return pos == start ? -1 : value;
}

// Runs the resolver on a thread of its own and waits for it until the deadline. A resolver still
// busy then is abandoned: it finishes on its own and drops its answer, while the caller fails now.
// throws FtpError
std::vector<FtpAddress> resolve_within(const FtpResolver& resolver, const std::string& host, int port,
                                       Deadline deadline) {
    struct Pending {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        std::vector<FtpAddress> addresses;
        std::exception_ptr failure;
    };
    auto pending = std::make_shared<Pending>();
    try {
        std::thread([pending, resolver, host, port] {
            std::vector<FtpAddress> addresses;
            std::exception_ptr failure;
            try {
                addresses = resolver(host, port);
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard lock(pending->mutex);
            pending->addresses = std::move(addresses);
            pending->failure = failure;
            pending->done = true;
            pending->done_cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        throw FtpError("Não foi possível resolver o nome do servidor FTP " + host + ": " + e.what());
    }
    std::unique_lock lock(pending->mutex);
    if (!pending->done_cv.wait_until(lock, deadline, [&] { return pending->done; }))
        throw FtpError("Tempo esgotado ao resolver o nome do servidor FTP " + host + ".");
    if (pending->failure) std::rethrow_exception(pending->failure);
    if (pending->addresses.empty()) throw FtpError("Não foi possível resolver o nome do servidor FTP " + host + ".");
    return std::move(pending->addresses);
}

}  // namespace

std::vector<FtpAddress> resolve_ftp_host(const std::string& host, int port) {
    try {
        return platform::resolve_tcp(host, port);
    } catch (const platform::SocketError& e) {
        throw FtpError("Não foi possível resolver o nome do servidor FTP " + host + ": " + e.what());
    }
}

std::string parse_pwd_reply(const FtpReply& reply) {
    if (reply.code != 257 || reply.lines.empty()) return {};
    // The name is normally on the first line; a multi-line reply may carry it further down.
    std::string line;
    for (const std::string& l : reply.lines) {
        if (!line.empty()) line += '\n';
        line += l;
    }
    std::size_t pos = line.find('"', 4);
    if (pos == std::string::npos) return {};
    std::string name;
    for (++pos; pos < line.size(); ++pos) {
        if (line[pos] != '"') {
            name += line[pos];
        } else if (pos + 1 < line.size() && line[pos + 1] == '"') {
            name += '"';
            ++pos;
        } else {
            return name;
        }
    }
    return {};  // no closing quotation mark
}

FtpClient::FtpClient(std::chrono::milliseconds timeout, FtpResolver resolver)
    : timeout_(timeout), resolver_(std::move(resolver)) {}

FtpClient::~FtpClient() { close(); }

FtpClient::FtpClient(FtpClient&& other) noexcept
    : timeout_(other.timeout_),
      resolver_(std::move(other.resolver_)),
      tls_(std::move(other.tls_)),
      control_(std::move(other.control_)),
      data_(std::move(other.data_)),
      store_open_(std::exchange(other.store_open_, false)),
      retrieve_open_(std::exchange(other.retrieve_open_, false)),
      retrieve_ended_(std::exchange(other.retrieve_ended_, false)),
      binary_(std::exchange(other.binary_, false)),
      features_(std::exchange(other.features_, std::nullopt)),
      epsv_refused_(other.epsv_refused_),
      tls_session_spent_(std::exchange(other.tls_session_spent_, false)),
      abort_leftover_(std::exchange(other.abort_leftover_, AbortLeftover::none)),
      peer_(other.peer_),
      host_(std::move(other.host_)),
      in_buffer_(std::move(other.in_buffer_)) {}

FtpClient& FtpClient::operator=(FtpClient&& other) noexcept {
    if (this != &other) {
        close();
        timeout_ = other.timeout_;
        resolver_ = std::move(other.resolver_);
        tls_ = std::move(other.tls_);
        control_ = std::move(other.control_);
        data_ = std::move(other.data_);
        store_open_ = std::exchange(other.store_open_, false);
        retrieve_open_ = std::exchange(other.retrieve_open_, false);
        retrieve_ended_ = std::exchange(other.retrieve_ended_, false);
        binary_ = std::exchange(other.binary_, false);
        features_ = std::exchange(other.features_, std::nullopt);
        epsv_refused_ = other.epsv_refused_;
        tls_session_spent_ = std::exchange(other.tls_session_spent_, false);
        abort_leftover_ = std::exchange(other.abort_leftover_, AbortLeftover::none);
        peer_ = other.peer_;
        host_ = std::move(other.host_);
        in_buffer_ = std::move(other.in_buffer_);
    }
    return *this;
}

void FtpClient::close() noexcept {
    // A data connection still open here belongs to a store that did not finish: a reset, not the
    // clean close that tells the server the file ended, so the part sent never passes for the whole.
    data_.reset();
    control_.close();
    store_open_ = false;
    retrieve_open_ = false;
    retrieve_ended_ = false;
    binary_ = false;
    features_.reset();
    abort_leftover_ = AbortLeftover::none;
    in_buffer_.clear();
}

void FtpClient::mark_broken() noexcept { close(); }

void FtpClient::connect(const std::string& host, int port, const FtpTls& tls) {
    close();
    tls_session_spent_ = false;
    host_ = host;
    tls_ = tls;
    if (!tls_.fingerprint.empty()) {
        // A pin means TLS: whoever built the settings, the login never goes out in clear text to a
        // server whose certificate the user named.
        tls_.enabled = true;
        auto hex = platform::normalize_sha256_fingerprint(tls_.fingerprint);
        if (!hex) throw FtpError("A impressão digital do certificado do FTP deve ter 64 dígitos hexadecimais.");
        tls_.fingerprint = *hex;
    }
    const std::string where = host + ":" + std::to_string(port);
    if (port < 1 || port > 65535) throw FtpError("Porta do servidor FTP inválida: " + std::to_string(port));
    if (has_line_break(host) || host.empty()) throw FtpError("Nome do servidor FTP inválido.");

    // Resolving and trying every address share one limit, so a host with many silent addresses
    // cannot multiply it.
    const Deadline until = deadline();
    const std::vector<FtpAddress> addresses =
        resolve_within(resolver_ ? resolver_ : FtpResolver(resolve_ftp_host), host, port, until);
    std::string last_error;
    bool timed_out = false;
    for (const FtpAddress& a : addresses) {
        try {
            control_ = platform::TlsSocket(platform::TcpSocket::connect(a, until));
            peer_ = a;
            break;
        } catch (const platform::SocketError& e) {
            last_error = e.what();
            timed_out = e.timed_out();
        }
        if (timed_out && Clock::now() >= until) break;
    }
    if (!control_.is_open()) {
        if (timed_out) throw FtpError("Tempo esgotado ao conectar ao servidor FTP " + where + ".");
        throw FtpError("Não foi possível conectar ao servidor FTP " + where + ": " + last_error);
    }

    // "120 ready in n minutes" may come before the real greeting; both count against one limit.
    FtpReply greeting = read_final_reply(deadline());
    if (greeting.code >= 400) {
        std::string line = greeting.last_line();
        mark_broken();
        throw FtpError(line, greeting.code);
    }
    if (!tls_.enabled) return;

    const Deadline tls_until = deadline();
    FtpReply auth;
    try {
        auth = command("AUTH TLS", tls_until);
    } catch (const FtpError& e) {
        mark_broken();
        if (e.reply_code() == 0) throw;
        throw FtpError("O servidor FTP recusou o TLS (AUTH TLS): " + std::string(e.what()), e.reply_code());
    }
    if (auth.code != 234) {
        mark_broken();
        throw FtpError("O servidor FTP recusou o TLS (AUTH TLS): " + auth.last_line(), auth.code);
    }
    // Bytes that came after the reply were sent in clear text and could have been put there by
    // anyone on the way; they must not be read as if they came inside TLS.
    if (!in_buffer_.empty()) {
        mark_broken();
        throw FtpError("Resposta inesperada do servidor FTP depois de AUTH TLS.");
    }
    start_tls(control_, nullptr, tls_until);
}

void FtpClient::start_tls(platform::TlsSocket& socket, const platform::TlsSocket* resume_from, Deadline deadline) {
    try {
        socket.start_tls({.host = host_, .pinned_sha256 = tls_.fingerprint, .resume_from = resume_from}, deadline);
    } catch (const platform::TlsCertificateError& e) {
        mark_broken();
        throw FtpCertificateError(ftp_certificate_message(e.problem(), e.certificate(), host_, tls_.fingerprint),
                                  e.problem(), e.certificate());
    } catch (const platform::TlsError& e) {
        mark_broken();
        throw FtpError(std::string("Falha no TLS com o servidor FTP: ") + e.what() + ".");
    } catch (const platform::SocketError& e) {
        mark_broken();
        if (e.timed_out()) throw FtpError("Tempo esgotado no início do TLS com o servidor FTP.");
        throw FtpError(std::string("Falha no TLS com o servidor FTP: ") + e.what());
    }
}

std::string ftp_certificate_message(platform::TlsCertificateProblem problem, const platform::TlsCertificateInfo& cert,
                                    const std::string& host, const std::string& pinned) {
    using platform::TlsCertificateProblem;
    std::string what;
    switch (problem) {
        case TlsCertificateProblem::untrusted:
            what =
                "O certificado do servidor FTP não é confiável: não foi emitido por uma autoridade em que o "
                "sistema confia (por exemplo, é autoassinado).";
            break;
        case TlsCertificateProblem::expired:
            what = "O certificado do servidor FTP expirou em " + cert.not_after + ".";
            break;
        case TlsCertificateProblem::not_yet_valid:
            what = "O certificado do servidor FTP só é válido a partir de " + cert.not_before + ".";
            break;
        case TlsCertificateProblem::wrong_name:
            what = "O certificado do servidor FTP foi emitido para outro nome, não para " + host +
                   ". Se este é mesmo o servidor, confie no certificado pela impressão digital (\"Testar\" em "
                   "\"Configurar FTP\").";
            break;
        case TlsCertificateProblem::fingerprint_differs:
            what = "O certificado do servidor FTP mudou: a impressão digital SHA-256 não é a confiada (" + pinned +
                   ").";
            break;
    }
    return what + " Impressão digital SHA-256 do servidor: " + cert.sha256;
}

void FtpClient::login(const std::string& user, const std::string& password) {
    const std::string name = user.empty() ? "anonymous" : user;
    std::string pass = password;
    if (user.empty() && pass.empty()) pass = "anonymous@";
    if (has_line_break(name)) throw FtpError("O usuário do FTP contém quebra de linha (CR ou LF).");
    if (has_line_break(pass)) throw FtpError("A senha do FTP contém quebra de linha (CR ou LF).");

    FtpReply reply = command("USER " + name);
    if (reply.code == 331 || reply.code == 332) reply = command("PASS " + pass);
    if (reply.code == 332) throw FtpError("O servidor FTP exige uma conta (ACCT), que não é suportada.");
    if (reply.code < 200 || reply.code >= 300) throw FtpError(reply.last_line(), reply.code);
    if (tls_.enabled) {
        command("PBSZ 0");
        command("PROT P");
    }
}

// One line of the reply being read; `budget` is what is left of the reply's byte limit.
std::string FtpClient::read_line(Deadline deadline, std::size_t& budget) {
    for (;;) {
        std::size_t eol = in_buffer_.find('\n');
        if (eol != std::string::npos ? eol + 1 > budget : in_buffer_.size() >= budget) {
            mark_broken();
            throw FtpError(FTP_REPLY_TOO_LONG);
        }
        if (eol != std::string::npos) {
            std::string line = in_buffer_.substr(0, eol);
            in_buffer_.erase(0, eol + 1);
            budget -= eol + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        char buf[4096];
        std::optional<std::size_t> n;
        try {
            n = control_.receive(buf, sizeof buf, deadline);
        } catch (const platform::SocketError& e) {
            mark_broken();
            throw FtpError(std::string("Falha na conexão FTP: ") + e.what());
        } catch (const platform::TlsError& e) {
            mark_broken();
            throw FtpError(std::string("Falha no TLS com o servidor FTP: ") + e.what() + ".");
        }
        if (!n) {
            mark_broken();
            throw FtpError("Tempo esgotado aguardando a resposta do servidor (FTP).");
        }
        if (*n == 0) {
            mark_broken();
            throw FtpError("O servidor FTP encerrou a conexão.");
        }
        in_buffer_.append(buf, *n);
    }
}

FtpReply FtpClient::read_reply(Deadline deadline) {
    if (!control_.is_open()) throw FtpError("A conexão FTP não está aberta.");
    std::size_t budget = FTP_MAX_REPLY_BYTES;
    FtpReply reply;
    std::string line = read_line(deadline, budget);
    if (!starts_with_code(line) || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
        mark_broken();
        throw FtpError("Resposta inválida do servidor FTP: " + line);
    }
    reply.code = std::stoi(line.substr(0, 3));
    const bool multi = line.size() > 3 && line[3] == '-';
    const std::string code = line.substr(0, 3);
    reply.lines.push_back(std::move(line));
    if (multi) {
        // Lines go on until one begins with the same code followed by a space (or nothing).
        for (;;) {
            if (reply.lines.size() >= FTP_MAX_REPLY_LINES) {
                mark_broken();
                throw FtpError(FTP_REPLY_TOO_LONG);
            }
            std::string next = read_line(deadline, budget);
            bool last = next.compare(0, 3, code) == 0 && (next.size() == 3 || next[3] == ' ');
            reply.lines.push_back(std::move(next));
            if (last) break;
        }
    }
    return reply;
}

FtpReply FtpClient::read_final_reply(Deadline deadline) {
    for (;;) {
        FtpReply reply = read_reply(deadline);
        if (reply.code < 200) continue;
        if (abort_leftover_ != AbortLeftover::none) {
            const AbortLeftover leftover = std::exchange(abort_leftover_, AbortLeftover::none);
            if (reply.code == 225 || reply.code == 226) continue;  // the late answer to ABOR
            if (leftover == AbortLeftover::abor_or_store_reply && reply.code == 426) continue;  // the store's
        }
        return reply;
    }
}

// Without a deadline every wait gets the full limit, so a slow but moving transfer goes on.
void FtpClient::send_all(platform::TlsSocket& socket, const char* data, std::size_t size,
                         std::optional<Deadline> deadline, const char* what) {
    bool sent = false;
    try {
        sent = deadline ? socket.send_all(data, size, *deadline) : socket.send_all_idle(data, size, timeout_);
    } catch (const platform::SocketError& e) {
        throw FtpError(std::string("Falha ao enviar ao servidor FTP: ") + e.what());
    } catch (const platform::TlsError& e) {
        throw FtpError(std::string("Falha no TLS com o servidor FTP: ") + e.what() + ".");
    }
    if (!sent) throw FtpError(std::string("Tempo esgotado aguardando ") + what + " (FTP).");
}

FtpReply FtpClient::command(const std::string& line) { return command(line, deadline()); }

FtpReply FtpClient::command(const std::string& line, Deadline deadline) {
    if (has_line_break(line)) throw FtpError(FTP_LINE_BREAK_REASON);
    if (!control_.is_open()) throw FtpError("A conexão FTP não está aberta.");
    std::string wire = line + "\r\n";
    try {
        send_all(control_, wire.data(), wire.size(), deadline, "o envio do comando");
    } catch (const FtpError&) {
        mark_broken();
        throw;
    }
    FtpReply reply = read_final_reply(deadline);
    if (reply.code >= 400) throw FtpError(reply.last_line(), reply.code);
    return reply;
}

void FtpClient::rename(const std::string& from, const std::string& to) {
    if (has_line_break(from) || has_line_break(to)) throw FtpError(FTP_LINE_BREAK_REASON);
    if (!control_.is_open()) throw FtpError("A conexão FTP não está aberta.");
    const Deadline until = deadline();
    const std::string wire = "RNFR " + from + "\r\nRNTO " + to + "\r\n";
    try {
        send_all(control_, wire.data(), wire.size(), until, "o envio do comando");
    } catch (const FtpError&) {
        mark_broken();
        throw;
    }
    FtpReply source = read_final_reply(until);
    FtpReply target = read_final_reply(until);
    if (source.code >= 400) throw FtpRenameError(source.last_line(), source.code, true);
    if (target.code >= 400) throw FtpRenameError(target.last_line(), target.code, false);
}

std::string FtpClient::pwd() { return parse_pwd_reply(command("PWD")); }

std::optional<std::int64_t> FtpClient::size(const std::string& name) {
    // Some servers (pyftpdlib) refuse SIZE in ASCII mode, where it would not count the bytes a
    // binary transfer moves.
    if (!binary_ && !has_line_break(name)) type_binary();
    FtpReply reply = command("SIZE " + name);
    if (reply.code != 213) return std::nullopt;
    const std::string& line = reply.last_line();
    std::size_t pos = 4;
    while (pos < line.size() && line[pos] == ' ') ++pos;
    std::size_t end = pos;
    while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
    if (end == pos || end - pos > 18) return std::nullopt;
    return std::stoll(line.substr(pos, end - pos));
}

void FtpClient::quit() {
    command("QUIT");
    close();
}

std::optional<int> FtpClient::epsv_port(Deadline deadline) {
    FtpReply reply;
    try {
        reply = command("EPSV", deadline);
    } catch (const FtpError& e) {
        if (e.reply_code() == 0) throw;  // the connection failed, not the command
        return std::nullopt;
    }
    // 229 Entering Extended Passive Mode (|||port|)
    const std::string& line = reply.last_line();
    std::size_t open = line.find('(');
    if (reply.code == 229 && open != std::string::npos && open + 4 < line.size()) {
        char d = line[open + 1];
        if (line[open + 2] == d && line[open + 3] == d) {
            std::size_t pos = open + 4;
            int port = read_number(line, pos);
            if (port > 0 && port <= 65535 && pos < line.size() && line[pos] == d) return port;
        }
    }
    throw FtpError("Resposta inválida do servidor FTP: " + line);
}

int FtpClient::pasv_port(Deadline deadline) {
    FtpReply reply = command("PASV", deadline);
    // 227 Entering Passive Mode (h1,h2,h3,h4,p1,p2). Only the port is used: the data connection
    // always goes to the host of the control connection, never to an address the reply names.
    const std::string& line = reply.last_line();
    for (std::size_t start = 4; start < line.size(); ++start) {
        if (!std::isdigit(static_cast<unsigned char>(line[start]))) continue;
        std::size_t pos = start;
        int numbers[6];
        int count = 0;
        while (count < 6) {
            int n = read_number(line, pos);
            if (n < 0 || n > 255) break;
            numbers[count++] = n;
            if (count < 6) {
                if (pos >= line.size() || line[pos] != ',') break;
                ++pos;
            }
        }
        if (count == 6) {
            int port = numbers[4] * 256 + numbers[5];
            if (port > 0) return port;
            break;
        }
        while (start < line.size() && std::isdigit(static_cast<unsigned char>(line[start]))) ++start;
    }
    throw FtpError("Resposta inválida do servidor FTP: " + line);
}

// Asking for the passive port and connecting to it share one limit.
platform::TlsSocket FtpClient::open_data_connection() {
    const Deadline until = deadline();
    std::optional<int> port;
    if (!epsv_refused_) {
        port = epsv_port(until);
        if (!port) epsv_refused_ = true;
    }
    if (!port) port = pasv_port(until);

    FtpAddress addr = peer_;
    addr.set_port(*port);
    try {
        return platform::TlsSocket(platform::TcpSocket::connect(addr, until));
    } catch (const platform::SocketError& e) {
        if (e.timed_out()) throw FtpError("Tempo esgotado ao abrir a conexão de dados FTP.");
        throw FtpError(std::string("Não foi possível abrir a conexão de dados FTP: ") + e.what());
    }
}

// Opens the passive data connection, sends REST when `rest_offset` is above 0, then `line`, and
// waits for the preliminary reply. A final reply instead (the command refused, or done without
// data) comes back with the data connection closed; otherwise the data connection is ready, in
// TLS when the session is.
std::optional<FtpReply> FtpClient::start_transfer(const std::string& line, std::int64_t rest_offset) {
    if (has_line_break(line)) throw FtpError(FTP_LINE_BREAK_REASON);
    if (!control_.is_open()) throw FtpError("A conexão FTP não está aberta.");
    data_.close();
    data_ = open_data_connection();
    if (rest_offset > 0) {
        // REST goes right before the command it applies to: some servers forget it on EPSV/PASV.
        try {
            command("REST " + std::to_string(rest_offset));
        } catch (const FtpError& e) {
            data_.close();
            if (e.reply_code() == 0) throw;
            throw FtpRestError(e.what(), e.reply_code());
        }
    }
    const Deadline until = deadline();
    std::string wire = line + "\r\n";
    try {
        send_all(control_, wire.data(), wire.size(), until, "o envio do comando");
    } catch (const FtpError&) {
        mark_broken();
        throw;
    }
    FtpReply reply;
    try {
        reply = read_reply(until);
    } catch (const FtpError&) {
        data_.close();
        throw;
    }
    if (reply.code >= 200) {
        data_.close();
        return reply;
    }
    // Servers start TLS on the data connection once the command that uses it has come (ProFTPD
    // does not even accept it before), so the handshake follows the preliminary reply.
    if (tls_.enabled) start_tls(data_, &control_, deadline());
    return std::nullopt;
}

void FtpClient::begin_store(const std::string& remote_name) {
    if (std::optional<FtpReply> reply = start_transfer("STOR " + remote_name, 0)) {
        // A final reply before any data: a refusal, or a server that does not follow the protocol.
        // 425 is no answer about the file: the data connection could not be made.
        if (reply->code >= 400 && reply->code != 425) throw FtpStoreError(reply->last_line(), reply->code);
        throw FtpError(reply->last_line(), reply->code >= 400 ? reply->code : 0);
    }
    store_open_ = true;
}

void FtpClient::send_data(const void* data, std::size_t size) {
    if (!data_.is_open()) throw FtpError("A conexão de dados FTP não está aberta.");
    send_all(data_, static_cast<const char*>(data), size, std::nullopt, "o envio de dados");
}

void FtpClient::finish_store() {
    // In TLS the end of the file is the closing alert; a connection merely closed could be cut
    // short by anyone on the way, so servers take it for a broken transfer.
    data_.close(deadline());
    if (!store_open_) throw FtpError("A conexão de dados FTP não está aberta.");
    store_open_ = false;
    FtpReply reply = read_final_reply(deadline());
    if (reply.code >= 400) throw FtpStoreError(reply.last_line(), reply.code);
}

void FtpClient::abort_store() noexcept {
    if (!store_open_ || !control_.is_open()) {
        data_.reset();
        store_open_ = false;
        return;
    }
    store_open_ = false;
    abort_transfer(true);
}

// ABOR on an open transfer, the data connection reset, and the first of the replies owed read.
void FtpClient::abort_transfer(bool store) noexcept {
    // ABOR goes out while the data connection is still open: some servers take a reset for the
    // end of the file, and only the ABOR read before it tells them the transfer broke off.
    bool abor_sent = false;
    try {
        static const char abor[] = "ABOR\r\n";
        send_all(control_, abor, sizeof abor - 1, deadline(), "o envio do comando");
        abor_sent = true;
    } catch (...) {
        mark_broken();
    }
    // A reset, in TLS as well: the closing alert is how TLS says the stream ended whole, and a
    // server that has not read the ABOR yet would take the part sent for the file.
    // A retrieve cut short costs no session (ProFTPD goes on resuming it).
    if (store && data_.is_tls()) tls_session_spent_ = true;
    data_.reset();
    if (!abor_sent) return;
    try {
        // Usually the transfer's own reply comes first (426, or 226 when all had gone) and the
        // answer to ABOR after it; some servers (ProFTPD in TLS) answer ABOR first and the
        // transfer after. Whichever came, the other is read and dropped before the next
        // command's reply.
        const FtpReply first = read_final_reply(deadline());
        abort_leftover_ = first.code >= 400 ? AbortLeftover::abor_reply : AbortLeftover::abor_or_store_reply;
    } catch (...) {
        mark_broken();
    }
}

void FtpClient::begin_retrieve(const std::string& remote_name, std::int64_t offset) {
    if (has_line_break(remote_name)) throw FtpError(FTP_LINE_BREAK_REASON);
    // Sizes and offsets count bytes only in binary mode.
    if (!binary_) type_binary();
    if (std::optional<FtpReply> reply = start_transfer("RETR " + remote_name, offset)) {
        // A final reply before any data: a refusal, or a server that does not follow the protocol.
        throw FtpError(reply->last_line(), reply->code >= 400 ? reply->code : 0);
    }
    retrieve_open_ = true;
    retrieve_ended_ = false;
}

std::size_t FtpClient::receive_data(void* buffer, std::size_t size) {
    if (!retrieve_open_) throw FtpError("A conexão de dados FTP não está aberta.");
    if (retrieve_ended_ || size == 0) return 0;
    std::optional<std::size_t> n;
    try {
        n = data_.receive(buffer, size, deadline());
    } catch (const platform::SocketError& e) {
        throw FtpError(std::string("Falha na conexão de dados FTP: ") + e.what());
    } catch (const platform::TlsError& e) {
        throw FtpError(std::string("Falha no TLS com o servidor FTP: ") + e.what() + ".");
    }
    if (!n) throw FtpError("Tempo esgotado aguardando dados do servidor (FTP).");
    if (*n == 0) {
        retrieve_ended_ = true;
        data_.close();
    }
    return *n;
}

void FtpClient::finish_retrieve() {
    if (!retrieve_open_) throw FtpError("A conexão de dados FTP não está aberta.");
    retrieve_open_ = false;
    retrieve_ended_ = false;
    data_.close();
    FtpReply reply = read_final_reply(deadline());
    if (reply.code >= 400) throw FtpError(reply.last_line(), reply.code);
}

void FtpClient::abort_retrieve() noexcept {
    if (!retrieve_open_ || !control_.is_open()) {
        data_.reset();
        retrieve_open_ = false;
        retrieve_ended_ = false;
        return;
    }
    if (retrieve_ended_) {
        // Nothing left to stop: only the final reply is owed.
        try {
            finish_retrieve();
        } catch (const FtpError& e) {
            if (e.reply_code() == 0) mark_broken();
        } catch (...) {
            mark_broken();
        }
        return;
    }
    retrieve_open_ = false;
    abort_transfer(false);
}

const std::set<std::string>& FtpClient::features() {
    if (features_) return *features_;
    std::set<std::string> found;
    FtpReply reply;
    try {
        reply = command("FEAT");
    } catch (const FtpError& e) {
        if (e.reply_code() == 0) throw;  // the connection failed, not the command
    }
    // 211-Features:\r\n MLST type*;size*;\r\n UTF8\r\n211 End: the lines between name one each.
    if (reply.code == 211) {
        for (std::size_t i = 1; i + 1 < reply.lines.size(); ++i) {
            std::string line = reply.lines[i];
            const std::size_t first = line.find_first_not_of(" \t");
            if (first == std::string::npos) continue;
            line = line.substr(first, line.find_last_not_of(" \t") - first + 1);
            std::transform(line.begin(), line.end(), line.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            found.insert(line.substr(0, line.find_first_of(" \t")));
            found.insert(line);
        }
    }
    features_ = std::move(found);
    if (features_->count("UTF8")) {
        try {
            command("OPTS UTF8 ON");
        } catch (const FtpError& e) {
            if (e.reply_code() == 0) throw;
        }
    }
    return *features_;
}

std::optional<std::int64_t> FtpClient::mdtm(const std::string& name) {
    FtpReply reply;
    try {
        reply = command("MDTM " + name);
    } catch (const FtpError& e) {
        if (e.reply_code() == 0) throw;
        return std::nullopt;
    }
    if (reply.code != 213) return std::nullopt;
    const std::string& line = reply.last_line();
    std::size_t pos = 4;
    while (pos < line.size() && line[pos] == ' ') ++pos;
    std::size_t end = line.find_first_of(" \t", pos);
    if (end == std::string::npos) end = line.size();
    return parse_ftp_timestamp(std::string_view(line).substr(pos, end - pos));
}

FtpListing FtpClient::list(const std::string& folder, bool plain_list) {
    if (has_line_break(folder)) throw FtpError(FTP_LINE_BREAK_REASON);
    const bool mlsd = !plain_list && has_feature("MLST");
    const std::string verb = mlsd ? "MLSD" : "LIST";
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    FtpListingBuilder builder(mlsd ? FtpListingBuilder::Format::mlsd : FtpListingBuilder::Format::list, now);
    if (std::optional<FtpReply> reply = start_transfer(folder.empty() ? verb : verb + " " + folder, 0)) {
        // Done without a data connection: some servers answer so for an empty folder.
        if (reply->code >= 400) throw FtpError(reply->last_line(), reply->code);
        return std::move(builder).finish();
    }
    retrieve_open_ = true;
    retrieve_ended_ = false;
    try {
        std::string line;
        bool too_long_line = false;
        std::int64_t total = 0;
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            const std::size_t n = receive_data(buffer.data(), buffer.size());
            if (n == 0) break;
            total += static_cast<std::int64_t>(n);
            if (total > FTP_MAX_LISTING_BYTES) throw FtpError(FTP_LISTING_TOO_LONG);
            std::string_view chunk(buffer.data(), n);
            while (!chunk.empty()) {
                const std::size_t eol = chunk.find('\n');
                const std::string_view piece = chunk.substr(0, eol);
                if (!too_long_line) line.append(piece);
                if (line.size() > FTP_MAX_LISTING_LINE) {
                    too_long_line = true;
                    line.clear();
                }
                if (eol == std::string_view::npos) break;
                chunk.remove_prefix(eol + 1);
                if (too_long_line)
                    builder.add_unparsed();
                else
                    builder.add_line(line);
                line.clear();
                too_long_line = false;
                if (builder.item_count() > FTP_MAX_LISTING_ITEMS) throw FtpError(FTP_LISTING_TOO_LONG);
            }
        }
        if (too_long_line)
            builder.add_unparsed();
        else if (!line.empty())
            builder.add_line(line);
    } catch (...) {
        abort_retrieve();
        throw;
    }
    finish_retrieve();
    return std::move(builder).finish();
}

void FtpSession::end() noexcept {
    if (client_.is_connected()) {
        try {
            client_.quit();
        } catch (...) {
        }
    }
    client_.close();
}

}  // namespace tavorel::ftp
