# Sourced by the FTP benchmarks: starts ProFTPD on 127.0.0.1 as the calling user, serving ROOT to
# the user $user with the password $pass, its files in DIR.
#   start_proftpd DIR ROOT [EXTRA_CONFIG]
# Sets port and server_pid; returns once the server accepts connections.
start_proftpd() {
  local dir="$1" root="$2" extra="${3:-}"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  local hash
  hash=$(openssl passwd -6 -salt benchsalt "$pass")
  echo "$user:$hash:$(id -u):$(id -g)::$root:/bin/false" > "$dir/passwd"
  echo "$user:x:$(id -g):" > "$dir/group"
  chmod 600 "$dir/passwd" "$dir/group"
  cat > "$dir/proftpd.conf" <<EOF
ServerType standalone
ServerName "Tavorel bench"
Port $port
DefaultAddress 127.0.0.1
SocketBindTight on
UseIPv6 off
User $(id -un)
Group $(id -gn)
PidFile $dir/proftpd.pid
ScoreboardFile $dir/proftpd.scoreboard
DelayTable $dir/proftpd.delay
ControlsEngine off
SystemLog $dir/proftpd.log
TransferLog none
WtmpLog off
UseReverseDNS off
UseFtpUsers off
AuthOrder mod_auth_file.c
AuthUserFile $dir/passwd
AuthGroupFile $dir/group
RequireValidShell off
RootLogin on
DefaultRoot ~
AllowOverwrite on
MaxInstances 10
$extra
EOF
  setsid proftpd -n -q -c "$dir/proftpd.conf" >"$dir/server.out" 2>&1 &
  server_pid=$!
  wait_for_port
}

# Waits until something accepts connections on 127.0.0.1:$port (10 s at most).
wait_for_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
}
