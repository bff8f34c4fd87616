# Sourced by scripts/test-windows.sh with its work folder as $1: starts pyftpdlib on 127.0.0.1 for
# the Windows FTP tests (a program under wine cannot start a Linux server itself) and exports what
# tests/support/ftp_servers names: TAVOREL_TEST_FTP_PORT, _USER, _PASSWORD and _ROOT (a Linux
# path, which the tests reach through wine's drive Z:). Its pid joins the script's `pids`.
ftp_work="$1/ftp"
mkdir -p "$ftp_work/root"
TAVOREL_TEST_FTP_PORT="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
TAVOREL_TEST_FTP_USER=tavorel
TAVOREL_TEST_FTP_PASSWORD="senha de teste 1"
TAVOREL_TEST_FTP_ROOT="$ftp_work/root"
export TAVOREL_TEST_FTP_PORT TAVOREL_TEST_FTP_USER TAVOREL_TEST_FTP_PASSWORD TAVOREL_TEST_FTP_ROOT
# Debian's interpreter: pyftpdlib comes from its package (python3-pyftpdlib).
/usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p "$TAVOREL_TEST_FTP_PORT" -w -d "$TAVOREL_TEST_FTP_ROOT" \
  -u "$TAVOREL_TEST_FTP_USER" -P "$TAVOREL_TEST_FTP_PASSWORD" >"$ftp_work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' \
    "$TAVOREL_TEST_FTP_PORT" 2>/dev/null && break
  sleep 0.1
done

# A second pyftpdlib that refuses clear text (TLS_FTPHandler), for the Windows half of FTP over TLS:
# a certificate for 127.0.0.1 signed by a CA made here. SSL_CERT_FILE means nothing to Schannel, so
# the test itself puts the CA (TAVOREL_TEST_FTPS_CA, a Linux path) into the prefix's store.
ftps_work="$ftp_work/tls"
mkdir -p "$ftps_work/root"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tavorel Teste CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
  -keyout "$ftps_work/ca.key" -out "$ftps_work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$ftps_work/server.key" \
  -out "$ftps_work/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$ftps_work/server.ext"
openssl x509 -req -in "$ftps_work/server.csr" -CA "$ftps_work/ca.pem" -CAkey "$ftps_work/ca.key" \
  -CAcreateserial -days 2 -extfile "$ftps_work/server.ext" -out "$ftps_work/server.pem" 2>/dev/null
TAVOREL_TEST_FTPS_PORT="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
TAVOREL_TEST_FTPS_ROOT="$ftps_work/root"
TAVOREL_TEST_FTPS_CA="$ftps_work/ca.pem"
export TAVOREL_TEST_FTPS_PORT TAVOREL_TEST_FTPS_ROOT TAVOREL_TEST_FTPS_CA
/usr/bin/python3 -c '
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import TLS_FTPHandler
from pyftpdlib.servers import FTPServer
a = DummyAuthorizer()
a.add_user(sys.argv[2], sys.argv[3], sys.argv[4], perm="elradfmwMT")
h = TLS_FTPHandler
h.authorizer = a
h.certfile = sys.argv[5]
h.keyfile = sys.argv[6]
h.tls_control_required = h.tls_data_required = True
FTPServer(("127.0.0.1", int(sys.argv[1])), h).serve_forever()
' "$TAVOREL_TEST_FTPS_PORT" "$TAVOREL_TEST_FTP_USER" "$TAVOREL_TEST_FTP_PASSWORD" "$TAVOREL_TEST_FTPS_ROOT" \
  "$ftps_work/server.pem" "$ftps_work/server.key" >"$ftps_work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' \
    "$TAVOREL_TEST_FTPS_PORT" 2>/dev/null && break
  sleep 0.1
done
