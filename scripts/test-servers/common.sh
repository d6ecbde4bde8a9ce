# Shared helpers of the test-server scripts (sourced).
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
random_secret() {
  head -c 18 /dev/urandom | base64 | tr -d '/+='
}
# run_as <user> cmd...: drops root for servers that refuse to run as root.
run_as() {
  local u=$1; shift
  if [ "$(id -u)" = 0 ]; then runuser -u "$u" -- "$@"; else "$@"; fi
}
