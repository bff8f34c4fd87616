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
